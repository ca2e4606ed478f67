/*
 * Checks the bytes that the response helpers send for successes, failures, lists and node agents,
 * and the JSON writing beneath them. Each case runs a helper on a fresh Context, then compares the
 * status, body and often the headers. Failures travel as exceptions, possibly wrapped several
 * times, and are turned into an answer for the client and a separate text for the log; many cases
 * check that the second does not leak into the first. Bodies are mostly compared as exact text, so
 * key order, escaping and left-out keys are all part of what is fixed here.
 */
#include "internal/interfaces/http/response.hpp"

#include <climits>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/interfaces/http/json_writer.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"
#include "tests/support/http_fixtures.hpp"

namespace tavok::interfaces::http {
namespace {

namespace errors = shared::errors;
using nlohmann::ordered_json;
using testing::NewContext;

// Throws an AppError wrapped by two steps, the way use cases report it.
std::exception_ptr TwiceWrappedConflict() {
  // Each level catches the error below and throws a new one around it, so the AppError ends up two
  // levels deep. A helper that looked only at the outermost exception would see a plain
  // std::runtime_error and answer 500 where 409 is due.
  try {
    try {
      try {
        throw errors::NewConflictError("user with this email already exists", "email taken");
      } catch (...) {
        errors::Wrap("failed to save user");
      }
    } catch (...) {
      std::throw_with_nested(std::runtime_error("failed to update subscription"));
    }
  } catch (...) {
    // Keeps the whole chain alive after the catch block ends, since the returned pointer owns the
    // outer exception and that one holds the nested ones.
    return std::current_exception();
  }
  // Reached only if nothing above throws, which would leave the cases that use it without an error
  // to answer.
  return nullptr;
}

// One call to a helper with the exact status and body it must give. The body is compared as text,
// so even a change in key order fails the case.
struct EnvelopeCase {
  const char* name;
  std::function<void(Context&)> respond;
  int status;
  const char* body;
};

// A null data value drops the "data" key, while an empty list keeps it, so a client can tell
// "nothing to return" from "no items". The error's type tells its origin: plain words through
// ErrorResponse give "error", an AppError its own kind, and any other exception "internal_error"
// with a fixed message.
TEST(ResponseTest, EnvelopeShapes) {
  const EnvelopeCase cases[] = {
      {"success with data, no message",
       [](Context& c) {
         // ordered_json keeps keys in the order they are written; the default json type would sort
         // them.
         SuccessResponse(c, ordered_json{{"id", 1}, {"name", "a"}});
       },
       200, R"({"success":true,"data":{"id":1,"name":"a"}})"},
      {"success without data keeps only the message",
       [](Context& c) { SuccessResponse(c, nullptr, "logout successful"); }, 200,
       R"({"success":true,"message":"logout successful"})"},
      {"success with an empty list keeps the list", [](Context& c) { SuccessResponse(c, ordered_json::array()); }, 200,
       R"({"success":true,"data":[]})"},
      {"created gets the default message",
       [](Context& c) {
         CreatedResponse(c, ordered_json{{"id", 7}});
       },
       201, R"({"success":true,"data":{"id":7},"message":"Resource created successfully"})"},
      {"created keeps its own message",
       [](Context& c) {
         CreatedResponse(c, ordered_json{{"id", 7}}, "User created successfully");
       },
       201, R"({"success":true,"data":{"id":7},"message":"User created successfully"})"},
      {"error response", [](Context& c) { ErrorResponse(c, 401, "session not found"); }, 401,
       R"({"success":false,"error":{"type":"error","message":"session not found"}})"},
      {"not found without details has no details key",
       [](Context& c) { ErrorResponseWithError(c, errors::NewNotFoundError("plan not found")); }, 404,
       R"({"success":false,"error":{"type":"not_found","message":"plan not found"}})"},
      {"wrapped twice keeps its status and kind", [](Context& c) { ErrorResponseWithError(c, TwiceWrappedConflict()); },
       409,
       R"({"success":false,"error":{"type":"conflict","message":"user with this email already exists","details":"email taken"}})"},
      {"plain error is a bare 500: its text is for the log only",
       [](Context& c) { ErrorResponseWithError(c, std::runtime_error("connection refused")); }, 500,
       R"({"success":false,"error":{"type":"internal_error","message":"Internal server error occurred"}})"},
      {"wrapped plain error too",
       [](Context& c) {
         // Builds an error that is wrapped but has no AppError anywhere inside. The wrapping text
         // "failed to get subscription" must stay as hidden as the text it wraps.
         try {
           try {
             throw errors::Error("connection refused");
           } catch (...) {
             errors::Wrap("failed to get subscription");
           }
         } catch (...) {
           // Must be called inside the catch block, where current_exception still refers to the
           // wrapped error; outside it would be null.
           ErrorResponseWithError(c, std::current_exception());
         }
       },
       500, R"({"success":false,"error":{"type":"internal_error","message":"Internal server error occurred"}})"},
      {"markup characters are escaped", [](Context& c) { ErrorResponse(c, 400, "<b>a & b</b>"); }, 400,
       R"({"success":false,"error":{"type":"error","message":"\u003cb\u003ea \u0026 b\u003c/b\u003e"}})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = NewContext("GET", "/x");
    tc.respond(*c);
    EXPECT_EQ(c->StatusCode(), tc.status);
    EXPECT_EQ(c->ResponseBody(), tc.body);
    EXPECT_EQ(testing::ResponseHeader(*c, "Content-Type"), "application/json; charset=utf-8");
  }
}

// Respond is the one way a failure reaches a client: an AppError with its
// own status and form, anything else the bare 500, and the cause goes on
// the request for the log (hidden causes included), never into the answer.
TEST(ResponseTest, RespondAnswersEveryFailureOneWay) {
  // Each case gives what the client sees and what is kept for the log, side by side. A kept text
  // may differ a lot from the answer: the typed refusal answers with the inner conflict's message
  // but logs "failed to update subscription", the outer exception's own text.
  struct Case {
    const char* name;
    std::function<void()> fn;
    int status;
    std::string body;
    std::string logged;  // what the request carries for the log; empty: nothing
  } cases[] = {
      {"success passes through", [] {}, 200, R"({"success":true,"message":"ok"})", ""},
      {"typed refusal, wrapped", [] { std::rethrow_exception(TwiceWrappedConflict()); }, 409,
       R"({"success":false,"error":{"type":"conflict","message":"user with this email already exists","details":"email taken"}})",
       "failed to update subscription"},
      {"untyped refusal",
       [] { throw errors::NewUntypedError(errors::ErrorType::Unauthorized, "invalid email or password"); }, 401,
       R"({"success":false,"error":{"type":"error","message":"invalid email or password"}})",
       "invalid email or password"},
      {"a driver's failure is a bare 500",
       [] {
         // WrapErrors runs the function and puts its text in front of whatever that throws, which
         // is how the logged line gets its "failed to get user: " prefix. The table name may
         // appear there but not in the answer.
         errors::WrapErrors("failed to get user", [] { throw errors::Error("Table 'tavok.users' doesn't exist"); });
       },
       500, R"({"success":false,"error":{"type":"internal_error","message":"Internal server error occurred"}})",
       "failed to get user: Table 'tavok.users' doesn't exist"},
      {"a fixed answer hides its cause from the client only",
       [] {
         // Here the wrapper is itself an error with its own answer. It wins over the not_found
         // inside, so the client gets 500 and not 404, and the cause is added only to the logged
         // text.
         errors::WrapErrors(errors::NewUntypedError(errors::ErrorType::Internal, "logout failed"),
                            [] { throw errors::NewNotFoundError("session not found"); });
       },
       500, R"({"success":false,"error":{"type":"error","message":"logout failed"}})",
       "logout failed (cause: not_found: session not found)"},
      {"not an exception at all", [] { throw 42; }, 500,
       R"({"success":false,"error":{"type":"internal_error","message":"Internal server error occurred"}})",
       "unknown error"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = NewContext("GET", "/x");
    // A failing case throws before SuccessResponse is reached, so nothing has been written yet and
    // Respond can still choose the status. Writing first and throwing afterwards would leave the
    // earlier status in place.
    Respond(*c, [&] {
      tc.fn();
      SuccessResponse(*c, nullptr, "ok");
    });
    EXPECT_EQ(c->StatusCode(), tc.status);
    EXPECT_EQ(c->ResponseBody(), tc.body);
    if (tc.logged.empty()) {
      EXPECT_TRUE(c->Errors().empty());
    } else {
      // Exactly one entry: a wrapped failure is recorded once as a whole, not once for each level.
      EXPECT_EQ(c->Errors(), std::vector<std::string>{tc.logged});
    }
  }

  // A route with its own failure answer gets the failure instead.
  auto c = NewContext("GET", "/x");
  std::string seen;
  // The second function replaces only the answer, here even with status 200. The failure is still
  // recorded on the request, without the function having to do it.
  Respond(
      *c, [] { throw errors::Error("provider down"); },
      [&](Context& ctx, const std::exception_ptr& failure) {
        seen = errors::Message(failure);
        ctx.String(200, "page");
      });
  EXPECT_EQ(seen, "provider down");
  EXPECT_EQ(c->ResponseBody(), "page");
  EXPECT_EQ(c->Errors(), std::vector<std::string>{"provider down"});
}

TEST(ResponseTest, InvalidUTF8InAMessageDoesNotFailTheAnswer) {
  auto c = NewContext("GET", "/x");
  // The JSON library throws by default when it writes a string that is not valid UTF-8, so without
  // special handling the attempt to report an error would itself fail.
  ASSERT_NO_THROW(ErrorResponse(*c, 400, std::string("bad \xff byte")));
  auto body = nlohmann::json::parse(c->ResponseBody());
  // The bad byte becomes U+FFFD, three bytes in UTF-8, and the text around it is kept.
  EXPECT_EQ(body["error"]["message"], "bad \xEF\xBF\xBD byte");
}

// Whatever a site forgot to cut, an error answer's message and details keep
// to the last bound, cut with "…" between characters: a text of three-byte
// characters, where a cut at the bound itself would split one.
TEST(ResponseTest, AnErrorAnswersTextsKeepToTheLastBound) {
  // Grows to 1,000,002 bytes, the first multiple of three that reaches the limit of the loop
  // below, so the text itself ends on a whole character.
  std::string wide;
  while (wide.size() < 1'000'000) wide += "\u4e2d";
  struct Case {
    const char* name;
    std::function<void(Context&)> answer;
    std::vector<std::string> where;  // JSON pointers to the answer's texts
  };
  const Case cases[] = {
      {"a refusal in plain words", [&](Context& c) { ErrorResponse(c, 400, wide); }, {"/error/message"}},
      {"an application error",
       [&](Context& c) { ErrorResponseWithError(c, errors::NewNotFoundError(wide, wide)); },
       {"/error/message", "/error/details"}},
      {"a failure a handler answers",
       [&](Context& c) { Respond(c, [&] { throw errors::NewConflictError(wide, wide); }); },
       {"/error/message", "/error/details"}},
      {"an agent's refusal",
       [&](Context& c) { AgentAPIError(c, 400, wide, *testing::UnlimitedRecords(testing::QuietLogger())); },
       {"/msg"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = NewContext("GET", "/x");
    tc.answer(*c);
    // Room for two texts at the full bound, message and details, plus 200 bytes for the envelope
    // around them. These characters are written unescaped, so they do not grow in the JSON.
    EXPECT_LT(c->ResponseBody().size(), 2 * shared::utils::kTextBytes + 200);
    const auto body = nlohmann::json::parse(c->ResponseBody());
    for (const std::string& where : tc.where) {
      // at throws when the pointer leads nowhere, so an answer that lost its text fails here
      // instead of passing as an empty string.
      const std::string text = body.at(nlohmann::json::json_pointer(where));
      // The bound includes the added "…", so the cut must leave room for its three bytes.
      EXPECT_LE(text.size(), shared::utils::kTextBytes) << where;
      // Bytes left over from a split character would be replaced by U+FFFD on writing, so finding
      // that character is the sign of a cut in the wrong place.
      EXPECT_EQ(text.find("\ufffd"), std::string::npos) << where << ": a character split by the cut";
      EXPECT_TRUE(text.starts_with("\u4e2d\u4e2d")) << where;
      // A whole character directly before the "…" shows that the cut fell between two of them.
      EXPECT_TRUE(text.ends_with("\u4e2d\u2026")) << where;
    }
  }
}

TEST(ResponseTest, ListPages) {
  struct Case {
    std::int64_t total;
    int page_size;
    int pages;
  };
  // Pages are rounded up: 45 items at 20 a page give 3, 40 give exactly 2 and 41 give 3 again.
  // There is at least one page, even for no items, a negative total or a page size of zero or
  // less, which must not lead to a division by zero.
  const Case cases[] = {
      {0, 20, 1},  {45, 20, 3}, {40, 20, 2},
      {1, 20, 1},  {41, 20, 3}, {5, 0, 1},
      {5, -10, 1}, {-3, 20, 1}, {INT64_MAX, 1, INT_MAX},  // more pages than an int holds: reported as the largest
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE("total " + std::to_string(tc.total) + " page_size " + std::to_string(tc.page_size));
    EXPECT_EQ(TotalPages(tc.total, tc.page_size), tc.pages);
  }

  auto c = NewContext("GET", "/users");
  // The numbers are total, page and page size in that order, and total_pages is worked out from
  // them: 45 items at 20 a page make 3.
  ListSuccessResponse(*c, ordered_json::array({ordered_json{{"id", 1}}}), 45, 2, 20);
  EXPECT_EQ(c->StatusCode(), 200);
  EXPECT_EQ(c->ResponseBody(),
            R"({"success":true,"data":{"items":[{"id":1}],"total":45,"page":2,"page_size":20,"total_pages":3}})");

  // Items written as text answer the same bytes, headers included.
  for (const std::string_view message : {std::string_view(), std::string_view("Listed <all> & \xff done")}) {
    // The same list is sent both ways, once without a message and once with one that holds markup
    // and an invalid byte, so that the text version must match in escaping and repair as well as
    // in shape.
    auto value = NewContext("GET", "/nodes");
    auto text = NewContext("GET", "/nodes");
    const ordered_json items = ordered_json::array({ordered_json{{"id", "a<b"}}, ordered_json{{"n", 2}}});
    ListSuccessResponse(*value, items, 41, 3, 20, message);
    // The function appends the items to the body that is being built, already as JSON. It must add
    // exactly one value, as its text goes into the envelope as it stands.
    ListSuccessResponseText(
        *text, [&](std::string& body) { body += DumpJSON(items); }, 41, 3, 20, message);
    EXPECT_EQ(text->ResponseBody(), value->ResponseBody()) << message;
    EXPECT_EQ(text->StatusCode(), value->StatusCode());
    // Collects names and values in the order they will be sent, so the comparison also catches a
    // header that is missing, added or moved.
    const auto headers = [](const Context& c) {
      std::vector<std::pair<std::string, std::string>> out;
      for (const auto& h : c.ResponseHeaders()) out.emplace_back(h.name, h.value);
      return out;
    };
    EXPECT_EQ(headers(*text), headers(*value));
  }
}

TEST(ResponseTest, NoContentHasNoBody) {
  auto c = NewContext("DELETE", "/users/usr_1");
  NoContentResponse(*c);
  EXPECT_EQ(c->StatusCode(), 204);
  EXPECT_EQ(c->ResponseBody(), "");
  // With no body there is nothing to describe, so no content type may be set either.
  EXPECT_FALSE(testing::ResponseHeader(*c, "Content-Type").has_value());
}

TEST(ResponseTest, AgentAPIErrorAnswersAndLogs) {
  testing::LogCapture logs;
  // Shared by the next three answers, as it is the limiter that remembers which records were
  // already written. A new one for each call would never hold a record back.
  shared::logger::RecordLimit limit(logs.Logger());
  auto c = NewContext("PUT", "/agents/node_x/status?x=1");
  AgentAPIError(*c, 404, "node not found", limit);
  EXPECT_EQ(c->StatusCode(), 404);
  EXPECT_EQ(c->ResponseBody(), R"({"ret":0,"msg":"node not found"})");

  auto records = logs.WithMessage("agent API error");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "WARN");  // the agent's question answered, no fault of the server
  EXPECT_EQ(records[0]["status_code"], 404);
  EXPECT_EQ(records[0]["message"], "node not found");
  // The logged path leaves out the query, unlike the one in the request log.
  EXPECT_EQ(records[0]["path"], "/agents/node_x/status");
  EXPECT_EQ(records[0]["method"], "PUT");

  // Asked again within the minute: answered alike, the record counted for
  // the minute's end (each request keeps its own in the request log).
  auto again = NewContext("GET", "/agents/node_y/config");
  // Differs from the first request in both method and path, yet counts as the same record;
  // otherwise an agent asking for many nodes could fill the log.
  AgentAPIError(*again, 404, "node not found", limit);
  EXPECT_EQ(again->StatusCode(), 404);
  EXPECT_EQ(again->ResponseBody(), R"({"ret":0,"msg":"node not found"})");
  EXPECT_EQ(logs.WithMessage("agent API error").size(), 1u);

  // Another status is another cause.
  auto unavailable = NewContext("GET", "/agents/node_x/config");
  AgentAPIError(*unavailable, 503, "service unavailable", limit);
  // The 503 is written at once although a 404 is still being counted, and as a fault of the server
  // it is logged as ERROR, not WARN.
  records = logs.WithMessage("agent API error");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["level"], "ERROR");
  EXPECT_EQ(records[1]["status_code"], 503);

  // Writes out what is still being counted now, so the test need not wait for the minute to end.
  limit.FlushAll();
  records = logs.WithMessage("agent API error");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2]["level"], "WARN");
  EXPECT_EQ(records[2]["status_code"], 404);
  // Counts only the answers held back after the first record: two 404s were given, one was written
  // at once, so 1 remains.
  EXPECT_EQ(records[2]["repeated"], 1);
  EXPECT_EQ(records[2]["path"], "/agents/node_y/config") << "the last one counted";

  // A token mistyped into an agent's path is not written down.
  const std::string token = "Zm9vYmFyYmF6cXV4LXF1dXgtY29yZ2VfZ3JhdWx0Z2F";
  // The two targets meet different masking rules. In the first the token is found by its length
  // and "/status" stays; in the second it follows a segment "s", after which everything goes.
  for (const auto& [target, path] : std::vector<std::pair<std::string, std::string>>{
           {"/agents/" + token + "/status", "/agents/*/status"}, {"/agents/s/" + token, "/agents/s/*"}}) {
    // A fresh capture for each target, so the count of one record is not disturbed by those above.
    testing::LogCapture more;
    auto other = NewContext("GET", target);
    AgentAPIError(*other, 401, "unauthorized", *testing::UnlimitedRecords(more.Logger()));
    const auto logged = more.WithMessage("agent API error");
    ASSERT_EQ(logged.size(), 1u) << target;
    EXPECT_EQ(logged[0]["path"], path) << target;
  }
}

TEST(JSONWriterTest, EscapesMarkupAndLineSeparatorsOnly) {
  // The escaped bytes are U+2028 and U+2029 in UTF-8, which older JavaScript treats as line ends
  // inside a string. The key has a "<" to show that names are escaped like values, and the "é"
  // shows that other characters beyond ASCII are left alone.
  ordered_json v{{"a<b", "x>y&z\xE2\x80\xA8\xE2\x80\xA9"}, {"n", 1}, {"s", "plain é"}};
  const std::string text = DumpJSON(v);
  EXPECT_EQ(text, "{\"a\\u003cb\":\"x\\u003ey\\u0026z\\u2028\\u2029\",\"n\":1,\"s\":\"plain \xC3\xA9\"}");
  // The escapes change only the spelling: parsing the text gives back an equal value.
  EXPECT_EQ(nlohmann::ordered_json::parse(text), v);  // the same value to any reader
}

// Keys of every kind (plain ones up to and past the length written in one
// piece, ones to escape) and the commas between members, in nested
// containers: the text the writer writes is the text of the value the
// builder builds from the same calls.
TEST(JSONWriterTest, WritesEveryKeyAsTheBuilderDoes) {
  // These two keys sit on either side of the border, 60 characters and 61, where the way of
  // writing a key may change; the resulting text must not.
  const std::string longest(60, 'k');
  const std::string longer(61, 'k');
  // Takes its argument as auto so that the writer and the builder, two separate types with the
  // same calls, receive exactly the same sequence. Every key but the first follows a closed array,
  // and each is used again as a key and as a value inside an object, so commas are tested at
  // several depths.
  const auto write = [&](auto& w) {
    w.BeginObject();
    for (const std::string& key : {std::string("a"), longest, longer, std::string("a<b"),
                                   std::string("\xC3\xA9t\xC3\xA9"), std::string("with space"), std::string("")}) {
      w.Key(key);
      w.BeginArray();
      w.Int(1);
      w.BeginObject();
      w.Key(key);
      w.String(key);
      w.Key("n");
      w.Uint(2);
      w.EndObject();
      w.EndArray();
    }
    w.EndObject();
  };
  std::string text;
  // The writer appends straight to text, which therefore has to outlive it, while the builder
  // below collects a value that Take hands over for DumpJSON.
  shared::utils::JSONWriter writer(text);
  write(writer);
  shared::utils::JSONBuilder builder;
  write(builder);
  EXPECT_EQ(text, DumpJSON(builder.Take()));
  // Spells out one expected piece by hand, since the comparison above would still pass if both
  // ways made the same mistake.
  EXPECT_NE(text.find("\"" + longest + "\":[1,{\"" + longest + "\":\"" + longest + "\",\"n\":2}]"), std::string::npos);
  EXPECT_NE(text.find("\"a\\u003cb\":"), std::string::npos);
}

}  // namespace
}  // namespace tavok::interfaces::http
