// The hidden PDF view, as the PDF export sees it: a window-system seam like
// NativeDialog. The desktop side installs the real one (an offscreen web view
// with its own ephemeral context); tests install a scripted one.
//
// Every call is made from a worker thread and only dispatches work to the
// event-loop thread: a call that cannot dispatch throws with the shell's
// text. Answers come back through the given callbacks, on any thread, at most
// once each. A callback that is destroyed without being called (the view went
// away, its web process died) counts as closed. After destroy, pending
// callbacks are dropped and later calls for that view throw.
//
// A view starts on "about:blank", may navigate exactly once (to that page)
// and refuses every later navigation; nothing but the page and data URLs
// loads in it, and markup scripts never run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quillora::bridge {

// Paper and margins of one print, in millimetres; no scaling, backgrounds
// printed, no header or footer.
struct PdfPageSetup {
  double width_mm = 0;
  double height_mm = 0;
  double top_mm = 0;
  double bottom_mm = 0;
  double left_mm = 0;
  double right_mm = 0;

  bool operator==(const PdfPageSetup&) const = default;
};

enum class PdfPrintStatus {
  Done,         // the file is complete
  Failed,       // the print ended with an error (detail: its text)
  NotDone,      // the print ended without error but did not succeed
  SetupFailed,  // a call configuring or starting the print failed (detail)
};

struct PdfPrintOutcome {
  PdfPrintStatus status = PdfPrintStatus::Done;
  std::string detail;
};

using PdfViewId = std::uint64_t;
// The JSON text of the script's value ("null" for undefined or a throw);
// nullopt: closed without an answer.
using PdfEvalReply = std::function<void(std::optional<std::string>)>;
using PdfPrintReply = std::function<void(PdfPrintOutcome)>;

struct PdfViewHost {
  // Creates a hidden view of the given label and inner size on "about:blank".
  std::function<PdfViewId(const std::string& label, int width, int height)> create;
  // Evaluates a script and answers with its value.
  std::function<void(PdfViewId, const std::string& script, PdfEvalReply)> evaluate;
  // Evaluates a script without waiting for a value.
  std::function<void(PdfViewId, const std::string& script)> run;
  // Prints the page into `file` as PDF.
  std::function<void(PdfViewId, const PdfPageSetup&, const std::filesystem::path& file, PdfPrintReply)> print;
  // Destroys the view (never throws).
  std::function<void(PdfViewId)> destroy;

  explicit operator bool() const { return create && evaluate && run && print && destroy; }
};

}  // namespace quillora::bridge
