/*
 * Checks how Microsoft 365 mail, events, contacts and tasks are rendered as Markdown items with a
 * kind, a title and an optional date. Mail, events and contacts go in as a list and come back as a
 * list, while a task is rendered singly together with its folder name. Values that are missing,
 * blank or of the wrong type lead to a fallback text or to no line at all, and the tests compare
 * the whole Markdown so that a stray line is noticed.
 */
#include "cloud_office/microsoft365.h"

#include <gtest/gtest.h>

namespace quillora::cloud_office::microsoft365 {
namespace {

// EXPECT_EQ records a wrong count but lets the test go on, so an empty list must yield a default
// item here instead of an out-of-range read.
Microsoft365Item one(std::vector<Microsoft365Item> items) {
  EXPECT_EQ(items.size(), 1u);
  return items.empty() ? Microsoft365Item{} : items[0];
}

TEST(Microsoft365Render, MailTitlesSendersAndOptionalLines) {
  auto full = one(render_m365_mail({Json::parse(
      R"({"subject":" Hello ","from":{"emailAddress":{"name":"Ann","address":"a@x"}},)"
      R"("receivedDateTime":"2024-05-01T08:30:00Z","webLink":"https://o/1","bodyPreview":"Hi there"})")}));
  EXPECT_EQ(full.kind, "邮件");
  EXPECT_EQ(full.title, "Hello");
  EXPECT_EQ(full.date, "2024-05-01T08:30:00Z");
  EXPECT_EQ(full.markdown,
            "# Hello\n\n- 来源：Microsoft 365 邮件\n- 发件人：Ann\n- 接收时间：2024-05-01T08:30:00Z\n"
            "- [在 Outlook 中打开](https://o/1)\n\n---\n\nHi there");

  // The sender falls back from name to address to 未知发件人. A subject of spaces or the number 5
  // counts as absent, and a blank preview also drops the rule line above it.
  const struct {
    const char* message;
    const char* title;
    const char* markdown;
  } cases[] = {
      {R"({})", "无主题邮件", "# 无主题邮件\n\n- 来源：Microsoft 365 邮件\n- 发件人：未知发件人"},
      {R"({"subject":"   ","from":{"emailAddress":{"address":"b@x"}},"bodyPreview":" \n "})", "无主题邮件",
       "# 无主题邮件\n\n- 来源：Microsoft 365 邮件\n- 发件人：b@x"},
      {R"({"subject":5,"from":{"emailAddress":{"name":""}},"receivedDateTime":7})", "无主题邮件",
       "# 无主题邮件\n\n- 来源：Microsoft 365 邮件\n- 发件人：未知发件人"},
  };
  for (const auto& c : cases) {
    auto item = one(render_m365_mail({Json::parse(c.message)}));
    EXPECT_EQ(item.title, c.title) << c.message;
    EXPECT_EQ(item.markdown, c.markdown) << c.message;
    // The third row has receivedDateTime set to 7; a value that is not a string must give no date.
    EXPECT_FALSE(item.date) << c.message;
  }
  EXPECT_TRUE(render_m365_mail({}).empty());
}

TEST(Microsoft365Render, EventsReadStartEndAndLocation) {
  auto e = one(render_m365_event({Json::parse(
      R"({"subject":"Standup","start":{"dateTime":"2024-06-03T09:00:00","timeZone":"UTC"},)"
      R"("end":{"dateTime":"2024-06-03T09:15:00"},"location":{"displayName":"Room 1"}})")}));
  EXPECT_EQ(e.kind, "日历");
  EXPECT_EQ(e.date, "2024-06-03T09:00:00");
  EXPECT_EQ(e.markdown,
            "# Standup\n\n- 来源：Microsoft 365 日历\n- 开始：2024-06-03T09:00:00\n- 结束：2024-06-03T09:15:00\n"
            "- 地点：Room 1");
  // The item date comes from the start alone. With just an end time, the 结束 line appears but date
  // stays empty, and the empty location name adds no line.
  auto end_only = one(render_m365_event({Json::parse(R"({"end":{"dateTime":"E"},"location":{"displayName":""}})")}));
  EXPECT_EQ(end_only.title, "未命名日程");
  EXPECT_FALSE(end_only.date);
  EXPECT_EQ(end_only.markdown, "# 未命名日程\n\n- 来源：Microsoft 365 日历\n- 结束：E");
}

TEST(Microsoft365Render, ContactsJoinAddressesAndPhonesInOrder) {
  // Unusable entries are skipped without losing the others: the address object without an address,
  // the empty phone and the number 2 vanish, while " c@x " is trimmed. The mobile number follows
  // the business numbers, giving 1、3、9.
  auto c = one(render_m365_contact({Json::parse(
      R"({"displayName":"Bo","emailAddresses":[{"address":"b@x"},{"name":"n"},{"address":" c@x "}],)"
      R"("businessPhones":["1","",2,"3"],"mobilePhone":"9","companyName":"Co","jobTitle":"Dev"})")}));
  EXPECT_EQ(c.kind, "联系人");
  EXPECT_FALSE(c.date);
  EXPECT_EQ(c.markdown,
            "# Bo\n\n- 来源：Microsoft 365 联系人\n- 邮箱：b@x、c@x\n- 电话：1、3、9\n- 公司：Co\n- 职务：Dev");
  // A string or an object where a list belongs is treated as no entries, not as an error.
  auto bare = one(render_m365_contact({Json::parse(R"({"emailAddresses":"b@x","businessPhones":{}})")}));
  EXPECT_EQ(bare.markdown, "# 未命名联系人\n\n- 来源：Microsoft 365 联系人");
}

TEST(Microsoft365Render, TasksCarryMarkStatusAndFolder) {
  auto done = render_m365_task(
      Json::parse(R"({"title":"Pay","status":"completed","importance":"high",)"
                  R"("dueDateTime":{"dateTime":"2024-07-01T00:00:00"},"body":{"content":" note "}})"),
      "Home");
  EXPECT_EQ(done.kind, "待办/Home");
  EXPECT_EQ(done.date, "2024-07-01T00:00:00");
  EXPECT_EQ(done.markdown,
            "# Pay\n\n- [x] Pay\n- 来源：Microsoft To Do / Home\n- 状态：completed\n- 重要性：high\n"
            "- 截止：2024-07-01T00:00:00\n\n---\n\nnote");
  // The status compare is case-sensitive: Completed leaves the box unticked although the status
  // line repeats it as given. A missing importance is shown as normal.
  auto bare = render_m365_task(Json::parse(R"({"status":"Completed"})"), "任务");
  EXPECT_EQ(bare.markdown,
            "# 未命名任务\n\n- [ ] 未命名任务\n- 来源：Microsoft To Do / 任务\n- 状态：Completed\n- 重要性：normal");
  EXPECT_FALSE(bare.date);
  // An empty task object still gets a status line, with notStarted as the default.
  EXPECT_EQ(render_m365_task(Json::object(), "x").markdown.find("状态：notStarted") != std::string::npos, true);
}

}  // namespace
}  // namespace quillora::cloud_office::microsoft365
