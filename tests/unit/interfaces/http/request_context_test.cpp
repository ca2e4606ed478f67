/*
 * Pins down how a request Context behaves for the handlers that use it: reading queries, headers
 * and cookies, writing the answer, moving along the chain and keeping values in typed slots. Most
 * tests call a context from NewContext directly, and those about control flow hand it to RunChain.
 * Two pieces of state link the parts: whether an answer has been written, which fixes status and
 * headers, and the position in the chain, which all Next calls share.
 */
#include "internal/interfaces/http/request_context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/http_fixtures.hpp"

namespace tavok::interfaces::http {
namespace {

using tavok::testing::NewContext;
using tavok::testing::ResponseHeader;
using tavok::testing::ResponseHeaderValues;
using tavok::testing::RunChain;

TEST(ContextQuery, DecodesLikeAFormAndDropsBrokenPairs) {
  // One query holds all the odd forms: a name given twice (the first value wins), "+" for a space,
  // a name without "=", a bad escape in a value and in a name, a pair with ";" and an empty pair
  // between two "&". A broken pair is dropped alone and those after it are still read, as t at the
  // end shows.
  auto c = NewContext("GET", "/x?a=1&b=x+y&c=%41%2f&d&e=&a=2&bad=%zz&k;v=1&&%zz=3&t=%E4%BD%A0");
  struct Case {
    const char* key;
    // An empty optional means the name is not found, which is different from "", a name that was
    // sent without a value.
    std::optional<std::string> value;
  } cases[] = {
      {"a", "1"},  {"b", "x y"},    {"c", "A/"},           {"d", ""}, {"e", ""}, {"bad", {}},
      {"k;v", {}}, {"missing", {}}, {"t", "\xE4\xBD\xA0"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.key);
    EXPECT_EQ(c->Query(tc.key), tc.value);
  }
  EXPECT_EQ(c->DefaultQuery("missing", "dflt"), "dflt");
  EXPECT_EQ(c->DefaultQuery("e", "dflt"), "");  // present but empty is not missing
}

TEST(ContextRequest, HeadersIgnoreCaseAndCookiesAreFoundInEveryLine) {
  // The cookies come in two header lines spelt in different case. Quotes around a value are
  // removed, a value runs on past a second "=" ("x=y"), spaces around a pair are cut, and "%20" is
  // not decoded.
  auto c = NewContext("GET", "/",
                      {{"User-Agent", "ua"},
                       {"cookie", "a=1; b=\"quoted\"; c=x=y"},
                       {"Cookie", "access_token=tok%20en ;  refresh_token=r"}});
  EXPECT_EQ(c->GetHeader("user-agent"), "ua");
  // A missing header reads as an empty string, so unlike a cookie it cannot be told from one sent
  // empty.
  EXPECT_EQ(c->GetHeader("X-Missing"), "");
  struct Case {
    const char* name;
    std::optional<std::string> value;
  } cases[] = {
      {"a", "1"}, {"b", "quoted"}, {"c", "x=y"}, {"access_token", "tok%20en"}, {"refresh_token", "r"}, {"d", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(c->Cookie(tc.name), tc.value);
  }
}

// Once an answer is written its status and headers count as sent: later
// writes only add to the body, later headers are dropped.
TEST(ContextResponse, TheFirstAnswerFixesStatusAndHeaders) {
  auto c = NewContext("GET", "/");
  c->SetHeader("X-A", "1");
  c->AddHeader("Set-Cookie", "a=1");
  c->AddHeader("Set-Cookie", "b=2");
  c->SetHeader("x-a", "2");  // replaces, whatever the case
  c->JSON(201, nlohmann::json{{"html", "<b>&</b>"}});
  // The second answer keeps neither its 500 nor its content type; only "more" is added after the
  // JSON, so the body is no longer one JSON document.
  c->String(500, "more");
  c->SetHeader("X-Late", "1");
  EXPECT_EQ(c->StatusCode(), 201);
  EXPECT_EQ(c->ResponseBody(), R"({"html":"\u003cb\u003e\u0026\u003c/b\u003e"})"
                               "more");
  EXPECT_EQ(ResponseHeader(*c, "X-A"), "2");
  EXPECT_EQ(ResponseHeaderValues(*c, "Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(ResponseHeader(*c, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(ResponseHeader(*c, "X-Late"), std::nullopt);
}

TEST(ContextResponse, AbortWithStatusAnswersWithoutBody) {
  auto c = NewContext("OPTIONS", "/any");
  bool later_ran = false;
  // The abort is what stops the chain. Returning without calling Next would not, as the chain test
  // below shows with its second handler.
  RunChain(*c, {[](Context& ctx) { ctx.AbortWithStatus(204); }, [&](Context&) { later_ran = true; }});
  EXPECT_FALSE(later_ran);
  EXPECT_TRUE(c->IsAborted());
  // An answer without a body still counts as written, so later code cannot set another status.
  EXPECT_TRUE(c->Written());
  EXPECT_EQ(c->StatusCode(), 204);
  EXPECT_EQ(c->ResponseBody(), "");
}

// Nested Next calls share one position: a handler runs once even when an
// outer middleware's loop and an inner Next both reach it.
TEST(ContextChain, EachHandlerRunsOnce) {
  auto c = NewContext("GET", "/");
  std::string trace;
  // The first handler's Next runs "b", and as that one returns without calling Next, the same loop
  // goes on to the third. That handler's first Next runs "d" and its second finds nothing left.
  RunChain(*c, {[&](Context& ctx) {
                  trace += "a>";
                  ctx.Next();
                  trace += "a<";
                },
                [&](Context&) { trace += "b"; },  // no Next
                [&](Context& ctx) {
                  trace += "c>";
                  ctx.Next();
                  ctx.Next();
                  trace += "c<";
                },
                [&](Context&) { trace += "d"; }});
  // "c<" comes before "a<" because the third handler runs wholly inside the first one's Next.
  EXPECT_EQ(trace, "a>bc>dc<a<");
}

TEST(ContextResponse, RedirectBodyOnlyForGet) {
  struct Case {
    const char* method;
    const char* body;
  } cases[] = {{"GET", "<a href=\"/x?a=1&amp;b=2\">Moved Permanently</a>.\n\n"}, {"POST", ""}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method);
    auto c = NewContext(tc.method, "/x/");
    // The target is written raw in the Location header but with "&" as "&amp;" in the page, where
    // it stands inside an HTML attribute.
    c->Redirect(301, "/x?a=1&b=2");
    EXPECT_EQ(c->StatusCode(), 301);
    EXPECT_EQ(ResponseHeader(*c, "Location"), "/x?a=1&b=2");
    EXPECT_EQ(c->ResponseBody(), tc.body);
  }
}

// A value a step leaves for a later one is found only under its own slot,
// even beside another slot of the same type; putting again replaces it,
// and every value is destroyed once, the last with the request.
TEST(ContextSlots, EachSlotHoldsItsOwnValueUntilReplacedOrTheRequestEnds) {
  struct Tracked {
    std::string name;
    std::shared_ptr<std::vector<std::string>> gone;
    Tracked(std::string n, std::shared_ptr<std::vector<std::string>> g) : name(std::move(n)), gone(std::move(g)) {}
    // Moving takes the shared pointer along, so the emptied source records nothing when it is
    // destroyed. Without this each temporary passed to Put would add a second entry to the list.
    // Declaring the move also removes copying and assignment, so a slot can only replace its value
    // by destroying the old one.
    Tracked(Tracked&& o) noexcept : name(std::move(o.name)), gone(std::move(o.gone)) {}
    ~Tracked() {
      if (gone) gone->push_back(name);
    }
  };
  // The first two slots hold the same type, so a lookup by type alone would mix them up.
  static const ContextSlot<Tracked> kFirst{};
  static const ContextSlot<Tracked> kSecond{};
  static const ContextSlot<int> kUnused{};
  // The list is shared with each value and lives outside the block, so it can still be read after
  // the context and its values are gone.
  auto gone = std::make_shared<std::vector<std::string>>();
  {
    auto c = NewContext("GET", "/");
    EXPECT_EQ(c->Find(kFirst), nullptr);
    // Put returns a reference to the stored value itself, not to a copy: Find gives the same
    // address, and the change made through it below is seen by the next lookup.
    Tracked& first = c->Put(kFirst, Tracked("a", gone));
    c->Put(kSecond, Tracked("b", gone));
    EXPECT_EQ(c->Find(kFirst), &first);
    ASSERT_NE(c->Find(kSecond), nullptr);
    EXPECT_EQ(c->Find(kSecond)->name, "b");
    EXPECT_EQ(c->Find(kUnused), nullptr);

    first.name = "a, changed in place";
    EXPECT_EQ(c->Find(kFirst)->name, "a, changed in place");
    // This destroys the old value, so the reference first dangles from here on and must not be
    // used again.
    c->Put(kFirst, Tracked("c", gone));
    // Checked before the block ends, to show that the old value goes at the moment it is replaced
    // and not only with the request. The entry carries the changed name because it is written by
    // the destructor.
    EXPECT_EQ(*gone, std::vector<std::string>{"a, changed in place"});
    EXPECT_EQ(c->Find(kFirst)->name, "c");
    EXPECT_EQ(c->Find(kSecond)->name, "b");
  }
  // Sorted because the order in which a request destroys its slots is not promised; only that each
  // value goes exactly once is.
  std::sort(gone->begin(), gone->end());
  EXPECT_EQ(*gone, (std::vector<std::string>{"a, changed in place", "b", "c"}));
}

}  // namespace
}  // namespace tavok::interfaces::http
