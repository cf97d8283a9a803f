/*
 * Runs scripts in offscreen web views and prints them to PDF files, with an id standing for each
 * view. The host functions are called on worker threads: they post their work to the main thread,
 * where views() holds the state, and create also waits for the result. Callbacks carry the id
 * instead of a PdfView pointer and look it up again, so a view destroyed in the meantime is just
 * not found. Scripts sent before the blank page has loaded wait in until_loaded. A reply that can
 * no longer be answered is destroyed, which closes its channel.
 */
#include "gtk/pdf_view.h"

#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>
#include <stdexcept>

#include "gtk/desktop_shell.h"

namespace quillora::gtk {

namespace {

constexpr std::string_view kBlankPage = "about:blank";

// The state of one view, touched on the main thread. The flags navigated, loaded and crashed go
// from false to true once and are not set back, so a crashed view stays unusable until it is
// destroyed.
struct PdfView {
  GtkWidget* window = nullptr;  // the offscreen toplevel holding the view
  WebKitWebContext* context = nullptr;  // kept until the view is gone
  WebKitWebView* view = nullptr;
  bool navigated = false;
  bool loaded = false;  // the blank page has finished loading
  bool crashed = false;
  std::vector<std::function<void()>> until_loaded;  // work that waits for the page
  // Numbers the evaluations of this view. A number is not used again, so a late result cannot be
  // matched to a newer reply.
  std::uint64_t next_call = 0;
  std::map<std::uint64_t, bridge::PdfEvalReply> evaluations;
  // Holds the reply while a print runs; whichever of the failed and finished handlers comes first
  // takes it out.
  std::optional<bridge::PdfPrintReply> print;
  bool print_failed = false;
};

// Main-thread state.
std::map<bridge::PdfViewId, std::unique_ptr<PdfView>>& views() {
  static std::map<bridge::PdfViewId, std::unique_ptr<PdfView>> all;
  return all;
}

// Which views exist, for callers on worker threads.
std::mutex live_mutex;
std::set<bridge::PdfViewId> live_views;
// Ids count up from 1 and are not handed out again after a destroy, so a callback with an old id
// finds nothing rather than another view.
std::atomic<bridge::PdfViewId> next_view{1};

PdfView* find_view(bridge::PdfViewId id) {
  auto it = views().find(id);
  return it == views().end() ? nullptr : it->second.get();
}

// An early refusal for worker threads. The view may still go between this check and the posted
// work, which is why that work calls find_view again on the main thread.
void require_live(bridge::PdfViewId id) {
  if (!main_loop_alive()) throw std::runtime_error("the event loop is not running");
  std::lock_guard lock(live_mutex);
  if (!live_views.contains(id)) throw std::runtime_error("the export view is gone");
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* view = find_view(GPOINTER_TO_SIZE(data));
  // Responses are let through, since the navigation that leads to them has been judged below. The
  // other decision types carry a navigation action, so requests for a new window meet the same
  // test as page loads.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  auto* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The flag makes this a single pass: a second load of about:blank is refused like any other
  // address, and so is a request for an id that is not in the map.
  if (view && !view->navigated && uri && std::string_view(uri) == kBlankPage) {
    view->navigated = true;
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// Moves the waiting work and the replies into locals, so the view's own members are already empty
// when the replies are destroyed at the end of the function.
void drop_pending(PdfView& view) {
  auto waiting = std::move(view.until_loaded);
  view.until_loaded.clear();
  auto evaluations = std::move(view.evaluations);
  view.evaluations.clear();
  auto print = std::move(view.print);
  // A moved-from optional still counts as holding a value; without the reset the print handlers
  // would see a pending reply and call an empty one.
  view.print.reset();
  // Destroying the replies unanswered closes their channels.
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  if (auto* view = find_view(GPOINTER_TO_SIZE(data))) {
    // The view stays in the map until its owner destroys it; the flag makes later scripts and
    // prints return early.
    view->crashed = true;
    drop_pending(*view);
  }
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  PdfView* view = find_view(GPOINTER_TO_SIZE(data));
  if (!view || view->loaded) return;
  // Set before the waiting work runs, so anything that work passes to when_loaded runs at once
  // instead of joining a list that is no longer read.
  view->loaded = true;
  // The list is moved out first, so the loop walks a local vector that stays valid whatever the
  // work does to the view.
  auto waiting = std::move(view->until_loaded);
  view->until_loaded.clear();
  for (auto& work : waiting) work();
}

// Runs work once the blank page has loaded, so nothing lands in the
// document that the load replaces.
void when_loaded(PdfView& view, std::function<void()> work) {
  // The work runs either inside this call or later from on_load_changed. It must therefore look
  // the view up by id and not keep the reference it was queued with.
  if (view.loaded)
    work();
  else
    view.until_loaded.push_back(std::move(work));
}

bridge::PdfViewId create_on_main(int width, int height) {
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_javascript_markup(settings, FALSE);
  webkit_settings_set_print_backgrounds(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  auto* web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                                nullptr));
  // The view holds its own reference to the settings. The context's reference is kept in PdfView
  // instead and released in destroy_on_main.
  g_object_unref(settings);

  const bridge::PdfViewId id = next_view++;
  auto view = std::make_unique<PdfView>();
  view->view = web_view;
  view->context = context;
  view->window = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(view->window), width, height);
  gtk_widget_set_size_request(GTK_WIDGET(web_view), width, height);
  gtk_container_add(GTK_CONTAINER(view->window), GTK_WIDGET(web_view));
  g_signal_connect(web_view, "decide-policy", G_CALLBACK(on_decide_policy), GSIZE_TO_POINTER(id));
  g_signal_connect(web_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), GSIZE_TO_POINTER(id));
  g_signal_connect(web_view, "load-changed", G_CALLBACK(on_load_changed), GSIZE_TO_POINTER(id));
  gtk_widget_show_all(view->window);
  // The view must be in the map before the load below starts: on_decide_policy looks it up by id
  // and would refuse the blank page for an unknown one, leaving queued scripts waiting.
  views()[id] = std::move(view);
  {
    std::lock_guard lock(live_mutex);
    live_views.insert(id);
  }
  webkit_web_view_load_uri(web_view, std::string(kBlankPage).c_str());
  return id;
}

// Names the evaluation a result belongs to. It is allocated for the call and freed by
// on_evaluated, even when the view has gone by then.
struct EvalCall {
  bridge::PdfViewId view;
  std::uint64_t call;
};

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EvalCall> call(static_cast<EvalCall*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // This text stays the answer when the script fails, yields undefined or has no JSON form. The
  // script 1+1 answers "2", while one that throws answers "null".
  std::string text = "null";
  if (value) {
    if (!jsc_value_is_undefined(value)) {
      gchar* json = jsc_value_to_json(value, 0);
      if (json) text = json;
      g_free(json);
    }
    g_object_unref(value);
  }
  if (error) g_error_free(error);
  PdfView* view = find_view(call->view);
  if (!view) return;
  // The entry is missing when drop_pending has already released the reply, for instance after the
  // web process died; then there is nobody left to answer.
  auto it = view->evaluations.find(call->call);
  if (it == view->evaluations.end()) return;
  // The reply is taken out and its entry erased before the call, so it is answered once and no
  // iterator is in use while it runs.
  bridge::PdfEvalReply reply = std::move(it->second);
  view->evaluations.erase(it);
  reply(std::move(text));
}

void evaluate_on_main(bridge::PdfViewId id, std::string script, bridge::PdfEvalReply reply) {
  PdfView* view = find_view(id);
  if (!view || view->crashed) return;  // the reply is dropped: closed
  const std::uint64_t call = view->next_call++;
  // The reply is kept in the view and not in the queued work, so drop_pending can release it at
  // any moment, before the page has loaded or while the script is running.
  view->evaluations.emplace(call, std::move(reply));
  when_loaded(*view, [id, call, script = std::move(script)] {
    PdfView* loaded = find_view(id);
    if (!loaded || loaded->crashed) return;
    webkit_web_view_evaluate_javascript(loaded->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, on_evaluated, new EvalCall{id, call});
  });
}

void on_print_failed(WebKitPrintOperation*, GError* error, gpointer data) {
  PdfView* view = find_view(GPOINTER_TO_SIZE(data));
  if (!view || !view->print) return;
  // Emptying print here matters because WebKit emits "finished" after "failed" too;
  // on_print_finished then finds no reply and does not report the failed print as done.
  auto reply = std::move(*view->print);
  view->print.reset();
  reply({bridge::PdfPrintStatus::Failed, error ? error->message : "print failed"});
}

void on_print_finished(WebKitPrintOperation* operation, gpointer data) {
  PdfView* view = find_view(GPOINTER_TO_SIZE(data));
  if (view && view->print) {
    auto reply = std::move(*view->print);
    view->print.reset();
    reply({bridge::PdfPrintStatus::Done, {}});
  }
  // Balances webkit_print_operation_new in print_on_main. It runs even if the view is gone or the
  // print failed, since "finished" ends both kinds of run.
  g_object_unref(operation);
}

void print_on_main(bridge::PdfViewId id, bridge::PdfPageSetup setup, std::filesystem::path file,
                   bridge::PdfPrintReply reply) {
  // The printer look-up spins a nested loop: find the view only afterwards.
  const auto printer = pdf_printer_name();
  PdfView* view = find_view(id);
  if (!view || view->crashed) return;
  // From here on a setup problem is answered with its text; a missing or crashed view above just
  // drops the reply.
  if (!printer) return reply({bridge::PdfPrintStatus::SetupFailed, "no PDF printer is available"});
  GError* error = nullptr;
  // The print settings take a URI, not a path. The conversion needs an absolute path, so a
  // relative one ends in SetupFailed with GLib's message.
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &error);
  if (!uri) {
    std::string text = error ? error->message : "bad file name";
    if (error) g_error_free(error);
    return reply({bridge::PdfPrintStatus::SetupFailed, text});
  }
  GtkPrintSettings* settings = gtk_print_settings_new();
  gtk_print_settings_set_printer(settings, printer->c_str());
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
  gtk_print_settings_set_scale(settings, 100);
  gtk_print_settings_set_orientation(settings, GTK_PAGE_ORIENTATION_PORTRAIT);
  g_free(uri);
  GtkPageSetup* page = gtk_page_setup_new();
  // Width and height are used as given and portrait does not swap them, so a landscape page must
  // arrive with the larger width. Paper of 210 by 297 mm with 20 mm margins leaves 170 by 257 mm
  // for the content.
  GtkPaperSize* paper =
      gtk_paper_size_new_custom("quillora-pdf", "Quillora PDF", setup.width_mm, setup.height_mm, GTK_UNIT_MM);
  gtk_page_setup_set_paper_size(page, paper);
  gtk_page_setup_set_orientation(page, GTK_PAGE_ORIENTATION_PORTRAIT);
  gtk_page_setup_set_top_margin(page, setup.top_mm, GTK_UNIT_MM);
  gtk_page_setup_set_bottom_margin(page, setup.bottom_mm, GTK_UNIT_MM);
  gtk_page_setup_set_left_margin(page, setup.left_mm, GTK_UNIT_MM);
  gtk_page_setup_set_right_margin(page, setup.right_mm, GTK_UNIT_MM);
  // The page setup has made its own copy of the paper size.
  gtk_paper_size_free(paper);

  WebKitPrintOperation* operation = webkit_print_operation_new(view->view);
  webkit_print_operation_set_print_settings(operation, settings);
  webkit_print_operation_set_page_setup(operation, page);
  g_object_unref(settings);
  g_object_unref(page);
  // The reply must be stored before the operation starts, because both handlers answer nothing
  // while print is empty.
  view->print = std::move(reply);
  g_signal_connect(operation, "failed", G_CALLBACK(on_print_failed), GSIZE_TO_POINTER(id));
  g_signal_connect(operation, "finished", G_CALLBACK(on_print_finished), GSIZE_TO_POINTER(id));
  webkit_print_operation_print(operation);
}

void destroy_on_main(bridge::PdfViewId id) {
  auto it = views().find(id);
  if (it == views().end()) return;
  // Taken out of the map before anything is torn down, so callbacks set off by the destruction
  // find no view and return.
  std::unique_ptr<PdfView> view = std::move(it->second);
  views().erase(it);
  drop_pending(*view);
  // The three handlers were connected with the id as their data, so one call that matches on it
  // removes them all.
  g_signal_handlers_disconnect_by_data(view->view, GSIZE_TO_POINTER(id));
  gtk_widget_destroy(view->window);
  // The window is destroyed first and takes the view with it; the context is let go after that
  // because the view works in it.
  g_object_unref(view->context);
}

}  // namespace

// GTK's file printer; its name is translated, so it is found by its kind.
std::optional<std::string> pdf_printer_name() {
  static std::optional<std::string> name;
  static bool looked = false;
  if (looked) return name;
  // Set before the search, so a call that arrives through the nested loop does not start a second
  // one, and a search that found nothing is not repeated.
  looked = true;
  // The final TRUE makes GTK wait until the printers are listed, so name is settled on return. The
  // callback returns TRUE to stop at the first match.
  gtk_enumerate_printers(
      +[](GtkPrinter* printer, gpointer) -> gboolean {
        if (gtk_printer_is_virtual(printer) && gtk_printer_accepts_pdf(printer)) {
          name = gtk_printer_get_name(printer);
          return TRUE;
        }
        return FALSE;
      },
      nullptr, nullptr, TRUE);
  return name;
}

bridge::PdfViewHost make_pdf_view_host() {
  bridge::PdfViewHost host;
  host.create = [](const std::string&, int width, int height) -> bridge::PdfViewId {
    if (!main_loop_alive()) throw std::runtime_error("the event loop is not running");
    // The worker waits here. It gets the id after create_on_main has entered the view in both
    // tables, so it can use the id straight away; an empty result means the work did not run.
    auto id = call_on_main<bridge::PdfViewId>([=] { return create_on_main(width, height); });
    if (!id) throw std::runtime_error("the event loop stopped");
    return *id;
  };
  host.evaluate = [](bridge::PdfViewId id, const std::string& script, bridge::PdfEvalReply reply) {
    require_live(id);
    run_on_main([id, script, reply = std::move(reply)]() mutable { evaluate_on_main(id, std::move(script), std::move(reply)); });
  };
  host.run = [](bridge::PdfViewId id, const std::string& script) {
    require_live(id);
    run_on_main([id, script] {
      PdfView* view = find_view(id);
      if (!view || view->crashed) return;
      when_loaded(*view, [id, script] {
        PdfView* loaded = find_view(id);
        if (!loaded || loaded->crashed) return;
        // Without a callback the script's result and any error are discarded, so no entry in
        // evaluations is needed.
        webkit_web_view_evaluate_javascript(loaded->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
      });
    });
  };
  host.print = [](bridge::PdfViewId id, const bridge::PdfPageSetup& setup, const std::filesystem::path& file,
                  bridge::PdfPrintReply reply) {
    require_live(id);
    run_on_main([id, setup, file, reply = std::move(reply)]() mutable {
      print_on_main(id, setup, file, std::move(reply));
    });
  };
  host.destroy = [](bridge::PdfViewId id) {
    {
      // The id leaves live_views at once, on the caller's thread, so new calls are refused even
      // while the destruction still waits for the main thread. Destroying an id twice does no
      // harm: the second call finds nothing to erase.
      std::lock_guard lock(live_mutex);
      live_views.erase(id);
    }
    run_on_main([id] { destroy_on_main(id); });
  };
  return host;
}

}  // namespace quillora::gtk
