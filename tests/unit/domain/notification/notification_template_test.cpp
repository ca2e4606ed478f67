/*
 * Checks how notification templates are created, rendered, edited and switched on or off. Template
 * texts are parsed at different moments: creation accepts broken syntax, Update refuses it, and
 * Render reports it with a different message. Stored templates carry stamps one hour before the
 * manual clock's t0, so a changed UpdatedAt shows that a call had an effect. Expected errors are
 * compared in full, including the position and wording of the template engine.
 */
#include "internal/domain/notification/notification_template.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/manual_clock.hpp"

namespace tavok::domain::notification {
namespace {

using namespace std::chrono_literals;
using ::tavok::shared::utils::ParseRFC3339;
using valueobjects::TemplateType;

// What f throws, or "" when it succeeds.
using ::tavok::testing::ErrorOf;

// Holds the fixed instant and the clock that starts from it, so t0 has to be declared first.
class NotificationTemplateTest : public ::testing::Test {
 protected:
  const Instant t0 = ParseRFC3339("2024-05-01T08:00:00Z");
  testing::ManualClock clock{t0};

  // Title and content are not parsed on this path, which lets the render tests start from texts
  // that Update would refuse.
  NotificationTemplate Stored(std::string title, std::string content, bool enabled = true) {
    return ReconstructNotificationTemplate(3, TemplateType::Welcome(), "Welcome", std::move(title), std::move(content),
                                           std::nullopt, enabled, t0 - 1h, t0 - 1h);
  }
};

// Earlier rows leave later fields empty or invalid, so the expected message proves the order type,
// name, title, content.
TEST_F(NotificationTemplateTest, NewTemplateChecksInOrder) {
  struct Case {
    std::string type, name, title;
    std::size_t content_bytes;
    std::string error;
  };
  // Each limit is tried one byte over, and name and content also exactly at it: a name of 100
  // bytes passes and 101 fails, content of 10000 passes and 10001 fails.
  const std::vector<Case> cases = {
      {"welcome_mail", "", "", 0, "invalid template type"},
      {"welcome", "", "", 0, "name is required"},
      {"welcome", std::string(101, 'n'), "", 0, "name exceeds maximum length of 100 characters"},
      {"welcome", "n", "", 0, "title is required"},
      {"welcome", "n", std::string(201, 't'), 0, "title exceeds maximum length of 200 characters"},
      {"welcome", "n", "t", 0, "content is required"},
      {"welcome", "n", "t", 10001, "content exceeds maximum length of 10000 characters"},
      // The texts are not parsed at creation.
      {"system_maintenance", std::string(100, 'n'), "{{.broken", 10000, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf([&] {
                NewNotificationTemplate(TemplateType(c.type), c.name, c.title, std::string(c.content_bytes, 'c'),
                                        std::nullopt);
              }),
              c.error)
        << c.type << "/" << c.name.size() << "/" << c.title;
  }
  const NotificationTemplate t =
      NewNotificationTemplate(TemplateType::SubscriptionExpiring(), "n", "t", "c", std::nullopt);
  EXPECT_TRUE(t.Enabled());
  // Passing no variable list reads back as an empty list.
  EXPECT_TRUE(t.Variables().empty());
  EXPECT_EQ(t.CreatedAt(), t0);
  EXPECT_EQ(ErrorOf([] { valueobjects::NewTemplateType("farewell"); }), "invalid template type: farewell");
}

TEST_F(NotificationTemplateTest, RenderFillsBothTextsIndependently) {
  const NotificationTemplate t = Stored("Hi {{.name}}", "Your plan **{{.plan}}** ends in {{.days}} days.");
  // A number is written as plain digits, so days = 3 gives "3" without quotes.
  const RenderedTemplate r = t.Render(nlohmann::json{{"name", "Ada"}, {"plan", "Pro"}, {"days", 3}});
  EXPECT_EQ(r.Title, "Hi Ada");
  EXPECT_EQ(r.Content, "Your plan **Pro** ends in 3 days.");

  // A key missing from the data is not an error; its place is filled with "<no value>".
  const RenderedTemplate empty = t.Render(nlohmann::json::object());
  EXPECT_EQ(empty.Title, "Hi <no value>");
  EXPECT_EQ(empty.Content, "Your plan **<no value>** ends in <no value> days.");
}

TEST_F(NotificationTemplateTest, RenderFailures) {
  const nlohmann::json data = {{"name", "Ada"}};
  // Both texts are broken, yet the error is about the flag: Render checks that the template is
  // enabled before it parses anything.
  EXPECT_EQ(ErrorOf([&] { Stored("{{.broken", "{{.broken", false).Render(data); }), "template is disabled");
  EXPECT_EQ(ErrorOf([&] { Stored("Hi {{.name", "c").Render(data); }),
            "failed to parse title template: template: title:1: unclosed action");
  // The if block has no matching end, so parsing runs out of input. The message names the content,
  // which shows that the two texts are parsed under separate names.
  EXPECT_EQ(ErrorOf([&] { Stored("t", "{{if .name}}x").Render(data); }),
            "failed to parse content template: template: content:1: unexpected EOF");
  // This text parses; it fails on execution because .name holds the string "Ada", which has no
  // field to look up.
  EXPECT_EQ(ErrorOf([&] { Stored("{{.name.first}}", "c").Render(data); }),
            "failed to execute title template: template: title:1: executing \"title\" at <.name.first>: can't "
            "evaluate field first in type string");
  // Also a failure at execution: range needs something it can iterate over, and the data supplies
  // a string.
  EXPECT_EQ(ErrorOf([&] { Stored("t", "{{range .name}}{{end}}").Render(data); }),
            "failed to execute content template: template: content:1: executing \"content\" at <.name>: range "
            "can't iterate over Ada");
}

TEST_F(NotificationTemplateTest, UpdateRefusesBrokenTextsAndKeepsTypeAndFlag) {
  NotificationTemplate t = Stored("t", "c", false);
  // The prefix differs from Render's "failed to parse title template" for the same broken text, so
  // the two stages can be told apart.
  EXPECT_EQ(ErrorOf([&] { t.Update("n", "Hi {{.name", "c", std::nullopt); }),
            "invalid title template syntax: template: title:1: unclosed action");
  EXPECT_EQ(ErrorOf([&] { t.Update("n", "t", "{{end}}", std::nullopt); }),
            "invalid content template syntax: template: content:1: unexpected {{end}}");
  EXPECT_EQ(ErrorOf([&] { t.Update("", "t", "c", std::nullopt); }), "name is required");
  // Checked after three refusals, each of which carried some valid new values: neither the title
  // nor the stamp may have moved.
  EXPECT_EQ(t.Title(), "t");
  EXPECT_EQ(t.UpdatedAt(), t0 - 1h);

  // Starts from a disabled template on purpose: editing works while disabled and must not switch
  // it back on.
  t.Update("Renamed", "Hi {{.name}}", "Body", std::vector<std::string>{"name"});
  EXPECT_EQ(t.Name(), "Renamed");
  EXPECT_EQ(t.Variables(), std::vector<std::string>{"name"});
  EXPECT_TRUE(t.TemplateType().IsWelcome());
  EXPECT_FALSE(t.Enabled());
  EXPECT_EQ(t.UpdatedAt(), t0);
}

TEST_F(NotificationTemplateTest, EnableAndDisableTouchOnlyOnChange) {
  NotificationTemplate t = Stored("t", "c", true);
  // The template is already enabled, so this call must not touch the stamp.
  t.Enable();
  EXPECT_EQ(t.UpdatedAt(), t0 - 1h);
  t.Disable();
  EXPECT_FALSE(t.Enabled());
  EXPECT_EQ(t.UpdatedAt(), t0);
  // Without this step a wrongly repeated stamp would equal t0 and go unnoticed in the next check.
  clock.Advance(1h);
  t.Disable();
  EXPECT_EQ(t.UpdatedAt(), t0);
  t.Enable();
  EXPECT_TRUE(t.Enabled());
  EXPECT_EQ(t.UpdatedAt(), t0 + 1h);

  // Title and content are empty in these three calls, yet the errors concern ID, type and name.
  EXPECT_EQ(ErrorOf([&] {
              ReconstructNotificationTemplate(0, TemplateType::Welcome(), "n", "", "", std::nullopt, true, t0, t0);
            }),
            "template ID cannot be zero");
  EXPECT_EQ(
      ErrorOf([&] { ReconstructNotificationTemplate(1, TemplateType("x"), "n", "", "", std::nullopt, true, t0, t0); }),
      "invalid template type");
  EXPECT_EQ(ErrorOf([&] {
              ReconstructNotificationTemplate(1, TemplateType::Welcome(), "", "", "", std::nullopt, true, t0, t0);
            }),
            "name is required");
}

}  // namespace
}  // namespace tavok::domain::notification
