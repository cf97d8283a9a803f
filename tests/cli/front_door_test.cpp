#include "cli/front_door.h"

#include <gtest/gtest.h>

#include <fstream>

#include "handover/note_files.h"
#include "handover/pending_actions.h"
#include "support/cli_env.h"

namespace quillora::cli {

using handover::drain_pending_actions_from;
using handover::index_cli_note;
namespace {

namespace fs = std::filesystem;
using testing::CliEnv;

// Reading empties the queue, so a second call sees only records added since the first. Keep the
// returned list if several checks need it.
std::vector<Json> queued(const CliEnv& env) {
  return drain_pending_actions_from(env.data() / "pending-actions.jsonl");
}

// Gives the error text of a link that must fail, checking on the way that the exit code is 1 and
// standard output is empty. If the desktop would start instead, the placeholder text makes the
// caller's comparison fail with a readable message.
std::string uri_error(const FrontDoorOutcome& outcome) {
  const auto* end = std::get_if<EndProcess>(&outcome);
  if (end == nullptr) return "(desktop starts)";
  EXPECT_EQ(end->code, 1);
  EXPECT_TRUE(end->out.empty());
  return end->err;
}

TEST(FrontDoorTest, OnlyVerbWordsAndLinksAreHandled) {
  CliEnv env;
  for (const Args& args : std::vector<Args>{{}, {"--open"}, {"Help"}, {"/tmp/x.md"}, {"--notes-dir", "D", "new"},
                                            {"QUILLORA://daily"}, {"quillora://share-inbox"}}) {
    EXPECT_TRUE(std::holds_alternative<StartDesktop>(front_door(args))) << (args.empty() ? "" : args[0]);
  }
  EXPECT_TRUE(queued(env).empty());

  // std::get throws if the desktop would start, so a wrong outcome fails the test here.
  auto version = std::get<EndProcess>(front_door({"--version"}));
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "1.2.30\n");
  auto unknown = std::get<EndProcess>(front_door({"tag"}));
  EXPECT_EQ(unknown.err, "Quillora CLI error: usage: quillora tag list\n");
}

TEST(FrontDoorTest, LinkErrors) {
  CliEnv env;
  struct Case {
    std::string link;
    std::string error;
  };
  // A url parameter wins over q even when it is unusable, so the good address in q does not rescue
  // the seventh link. For append, missing content is reported before the note is looked up:
  // title=X names no note, yet the error is about the content.
  const std::vector<Case> cases = {
      {"quillora://share-inbox/", "unsupported URI action: share-inbox"},
      {"quillora://share-inbox?x=1", "unsupported URI action: share-inbox"},
      {"quillora://", "unsupported URI action: "},
      {"quillora://clip?url=ftp://x", "missing valid webpage URL"},
      {"quillora://clip?url=HTTP://x", "missing valid webpage URL"},
      {"quillora://clip?url=bad&q=https://ok", "missing valid webpage URL"},
      {"quillora://clip", "missing valid webpage URL"},
      {"quillora://append?content=hi", "missing path or title"},
      {"quillora://append?title=X", "missing content"},
      {"quillora://append?title=Nope&content=hi", "note not found: Nope"},
      {"quillora://open?path=/etc/passwd", "path is outside the notes folder: /etc/passwd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uri_error(front_door({c.link})), "Quillora URI error: " + c.error + "\n") << c.link;
  }
  EXPECT_TRUE(queued(env).empty());
}

TEST(FrontDoorTest, QueuedLinksCarryTheirFields) {
  CliEnv env;
  // Both texts exceed the limits checked below: 300 characters of title are cut to 200 and 70000
  // of selection to 60000.
  const std::string long_title(300, 't');
  const std::string long_selection(70000, 's');
  const std::vector<std::string> links = {
      "quillora:///daily/",
      "quillora://quillora://daily",
      "quillora://search?q=a+b%26c&query=z",
      "quillora://search?query=z",
      "quillora://search?q",
      "quillora://clip?q=https://e.x/p&selection=%20%20",
      "quillora://clip?url=http://e.x&title=" + long_title + "&selection=" + long_selection,
      "quillora://open?title=T",
      "quillora://open?path=sub/n.md",
  };
  for (const auto& link : links) {
    EXPECT_TRUE(std::holds_alternative<StartDesktop>(front_door({link}))) << link;
  }
  auto values = queued(env);
  // Each link adds one record in the order sent, so values[i] belongs to links[i]. The assertion
  // stops the test before a short list is indexed.
  ASSERT_EQ(values.size(), links.size());
  EXPECT_EQ(values[0]["action"], "daily");
  EXPECT_EQ(values[1]["action"], "daily");
  // q wins over query, + becomes a space and %26 becomes an ampersand inside the value, not a
  // separator.
  EXPECT_EQ(values[2]["query"], "a b&c");
  EXPECT_EQ(values[3]["query"], "z");
  // A q without a value is queued as null, not as an empty string.
  EXPECT_TRUE(values[4]["query"].is_null());
  EXPECT_EQ(values[5]["action"], "clip");
  EXPECT_EQ(values[5]["query"], "https://e.x/p");
  // The selection %20%20 decodes to two spaces, and a blank selection is queued as null.
  EXPECT_TRUE(values[5]["content"].is_null());
  EXPECT_EQ(values[6]["title"], std::string(200, 't'));
  EXPECT_EQ(values[6]["content"].get<std::string>().size(), 60000u);
  EXPECT_EQ(values[7]["action"], "open");
  EXPECT_TRUE(values[7]["path"].is_null());
  EXPECT_EQ(values[7]["title"], "T");
  EXPECT_EQ(values[8]["path"], "sub/n.md");
}

TEST(FrontDoorTest, NewAndAppendWorkInTheTrustedRoot) {
  CliEnv env;
  const fs::path desk = env.root() / "desk";
  fs::create_directories(desk);
  fs::create_directories(env.data());
  // Links work in the folder named here and not in env.notes(), so the new notes are expected
  // under desk.
  std::ofstream(env.data() / "notes-root.txt") << desk.string();

  EXPECT_TRUE(std::holds_alternative<StartDesktop>(front_door({"quillora://new"})));
  EXPECT_TRUE(std::holds_alternative<StartDesktop>(front_door({"quillora://new?title=A/B&tags=x,,y"})));
  EXPECT_TRUE(fs::exists(desk / "Untitled.md"));
  // The slash becomes an underscore in the file name only, while the heading keeps the title as
  // given. The empty tag between the commas is dropped.
  EXPECT_EQ(env.read(desk / "A_B.md"), "# A/B\n\ntags: [x, y]\n\n");
  auto values = queued(env);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0]["action"], "open");
  EXPECT_EQ(values[0]["path"], (desk / "Untitled.md").string());
  EXPECT_EQ(values[0]["title"], "Untitled");
  // The queued title follows the file name, so it is A_B and not A/B.
  EXPECT_EQ(values[1]["title"], "A_B");

  auto end = std::get<EndProcess>(front_door({"quillora://append?title=A_B&content=hi"}));
  EXPECT_EQ(end.code, 0);
  EXPECT_TRUE(end.out.empty() && end.err.empty());
  // The file already ended in a blank line, and the append adds a newline, the text and a closing
  // newline.
  EXPECT_EQ(env.read(desk / "A_B.md"), "# A/B\n\ntags: [x, y]\n\n\nhi\n");
  EXPECT_TRUE(queued(env).empty());

  // A note indexed from a folder outside the trusted root is not a link target.
  env.write_note("outside.md", "x");
  // Indexing makes the note known to the program, so the refusal below rests on its folder and not
  // on a failed lookup.
  index_cli_note(env.notes() / "outside.md");
  end = std::get<EndProcess>(front_door({"quillora://append?path=" + (env.notes() / "outside.md").string() +
                                         "&content=hi"}));
  EXPECT_EQ(end.code, 1);
  EXPECT_EQ(end.err, "Quillora URI error: path is outside the notes folder: " + (env.notes() / "outside.md").string() + "\n");
  EXPECT_EQ(env.read("outside.md"), "x");
}

}  // namespace
}  // namespace quillora::cli
