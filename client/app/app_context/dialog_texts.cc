/*
 * Picks the file dialogs' words by an exact match on the locale name, with the English defaults
 * for the rest.
 */
#include "app_context/context_services.h"

namespace app_context {

shell::DialogTexts dialog_texts_in(std::string_view locale) {
  if (locale == "ru")
    return {.cancel = "_Отмена",
            .save = "_Сохранить",
            .open = "_Открыть",
            .select = "_Выбрать",
            .choose_file = "Выберите файл",
            .choose_files = "Выберите файлы",
            .ok = "_ОК",
            .name_taken = "Файл «{name}» здесь уже есть. Выберите другое имя."};
  if (locale == "zh-CN")
    return {.cancel = "取消(_C)",
            .save = "保存(_S)",
            .open = "打开(_O)",
            .select = "选择(_S)",
            .choose_file = "选择文件",
            .choose_files = "选择文件",
            .ok = "确定(_O)",
            .name_taken = "这里已有名为“{name}”的文件。请换一个名称。"};
  // No member is named here, so DialogTexts keeps its own defaults; "ru-RU" ends here too.
  return {};
}

}  // namespace app_context
