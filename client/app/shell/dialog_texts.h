#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace shell {

// The words of the shell's own file dialogs (buttons, the file chooser's title, the sentence for a
// name that is taken), in the interface language. The toolkit's own translations follow the
// process's message locale, which need not be the interface language the person chose.
struct DialogTexts {
  std::string cancel = "_Cancel";
  std::string save = "_Save";
  std::string open = "_Open";
  std::string select = "_Select";
  std::string choose_file = "Choose a File";
  std::string choose_files = "Choose Files";
  std::string ok = "_OK";
  // "{name}" stands for the file's name.
  std::string name_taken = "A file named “{name}” already exists here. Choose another name.";
};

// Set once at start-up by the application; until then the English words.
void set_dialog_texts(std::function<DialogTexts()> texts);
DialogTexts dialog_texts();

// `name_taken` with the file's name in place of "{name}".
std::string name_taken_text(const DialogTexts& texts, std::string_view name);

}  // namespace shell
