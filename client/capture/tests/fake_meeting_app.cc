// A meeting application for the window-observation tests: a call window with the controls a
// meeting shows, shown to the accessibility bus by the toolkit as any GTK program is. Lines on
// standard input: "open N" opens N more windows, "close" destroys them again.
#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace {

std::vector<GtkWidget*> g_extra;

void name_it(GtkWidget* widget, const char* id) { atk_object_set_accessible_id(gtk_widget_get_accessible(widget), id); }

GtkWidget* call_window() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Weekly call with Alice");
  name_it(window, "call-window");
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* leave = gtk_button_new_with_label("Leave meeting");
  name_it(leave, "leave-button");
  gtk_container_add(GTK_CONTAINER(box), leave);
  gtk_container_add(GTK_CONTAINER(box), gtk_button_new_with_label("Leave meeting now"));
  gtk_container_add(GTK_CONTAINER(box), gtk_check_button_new_with_label("Mute"));
  gtk_container_add(GTK_CONTAINER(box), gtk_toggle_button_new_with_label("Microphone"));
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("Mute"));
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show_all(window);
  return window;
}

gboolean on_line(GIOChannel* in, GIOCondition, gpointer) {
  gchar* line = nullptr;
  if (g_io_channel_read_line(in, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  const std::string text = line;
  g_free(line);
  if (text.rfind("open ", 0) == 0) {
    for (int i = std::stoi(text.substr(5)); i > 0; --i) {
      GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_widget_show_all(w);
      g_extra.push_back(w);
    }
  } else if (text.rfind("close", 0) == 0) {
    for (GtkWidget* w : g_extra) gtk_widget_destroy(w);
    g_extra.clear();
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  call_window();
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_line, nullptr);
  gtk_main();
  return 0;
}
