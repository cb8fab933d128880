// The baseline of the first painted window: the smallest WebKitGTK program that shows a window
// once its page has loaded (as ours stays hidden until its front end has rendered), titled
// "Baseline". It ends when its window is closed or it is terminated.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer window) {
  (void)view;
  if (event == WEBKIT_LOAD_FINISHED) gtk_widget_show_all(GTK_WIDGET(window));
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Baseline");
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), window);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!doctype html><html><body><h1>Baseline</h1><p>A page.</p></body></html>",
                            "about:blank");
  gtk_widget_realize(window);
  gtk_main();
  return 0;
}
