/*
 * Turns GTK's asynchronous file dialog into a blocking call for worker threads. The callable posts
 * show_dialog to the main thread and waits on a future; the dialog's response handler fulfils the
 * matching promise with the chosen files or with nothing.
 */
#include "gtk/file_dialog.h"

#include <future>
#include <memory>

#include "core/error.h"

namespace quillora::gtk {
namespace {

GtkFileChooserAction action_of(bridge::DialogKind kind) {
  switch (kind) {
    case bridge::DialogKind::OpenFiles:
      return GTK_FILE_CHOOSER_ACTION_OPEN;
    case bridge::DialogKind::SaveFile:
      return GTK_FILE_CHOOSER_ACTION_SAVE;
    case bridge::DialogKind::ChooseFolder:
      return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  }
  return GTK_FILE_CHOOSER_ACTION_OPEN;
}

using Answer = std::promise<bridge::DialogChoice>;

void show_dialog(const bridge::DialogRequest& request, std::shared_ptr<Answer> answer) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(request.title ? request.title->c_str() : nullptr, nullptr,
                                                             action_of(request.kind), nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, request.multiple);
  // GTK accepts a suggested name only in save mode.
  if (request.kind == bridge::DialogKind::SaveFile && request.initial_name) {
    gtk_file_chooser_set_current_name(chooser, request.initial_name->c_str());
  }
  if (request.filter) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.filter->name.c_str());
    // Extensions come without a dot: "pdf" becomes the pattern "*.pdf".
    for (const auto& ext : request.filter->extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  // The signal carries a raw pointer, so a boxed shared_ptr keeps the promise alive even if the
  // worker has stopped waiting. The closure's notify deletes the box.
  auto* held = new std::shared_ptr<Answer>(std::move(answer));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkNativeDialog* native, int response, gpointer data) {
        auto& promise = **static_cast<std::shared_ptr<Answer>*>(data);
        // Cancelling and closing the dialog both end here and give an empty choice.
        if (response != GTK_RESPONSE_ACCEPT) {
          promise.set_value(std::nullopt);
        } else {
          std::vector<bridge::DialogEntry> entries;
          GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(native));
          for (GSList* f = files; f; f = f->next) {
            auto* file = G_FILE(f->data);
            bridge::DialogEntry entry;
            char* uri = g_file_get_uri(file);
            entry.uri = uri ? uri : "";
            g_free(uri);
            // A file without a local path, such as one on a remote mount, keeps only its URI.
            if (char* path = g_file_get_path(file)) {
              entry.local_path = std::filesystem::path(path);
              g_free(path);
            }
            entries.push_back(std::move(entry));
          }
          g_slist_free_full(files, g_object_unref);
          promise.set_value(std::move(entries));
        }
        // Drops the reference that gtk_file_chooser_native_new returned; nothing else here
        // releases the dialog.
        g_object_unref(native);
      }),
      held, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Answer>*>(data); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

bridge::NativeDialog make_native_dialog() {
  return [](const bridge::DialogRequest& request) -> bridge::DialogChoice {
    // Waiting here would block the very thread that must show the dialog and deliver its response.
    if (g_main_context_is_owner(g_main_context_default())) {
      throw Error("a native dialog cannot wait on the event-loop thread");
    }
    auto answer = std::make_shared<Answer>();
    auto result = answer->get_future();
    // The request is copied because the worker may return early when the loop stops, leaving a
    // reference dangling.
    run_on_main([request, answer] { show_dialog(request, answer); });
    auto choice = wait_for_main(result);
    // Two levels of empty: no outer value means the loop stopped, an empty inner one means the
    // user cancelled.
    if (!choice) throw Error("the window system has stopped");
    return std::move(*choice);
  };
}

}  // namespace quillora::gtk
