/*
 * Checks how template files from a directory replace or wrap the built-in Clash and Surge output.
 * Each test writes its files into a directory of its own, loads them with a
 * SubscriptionTemplateLoader and passes that loader to a formatter, which falls back to the
 * built-in one when no template applies. Files have to be written before Load() is called, and the
 * loader's log messages are part of what is checked.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "internal/application/node/usecases/subscription_templates.hpp"
#include "tests/support/clash_schema.hpp"
#include "tests/support/delivery_fixtures.hpp"
#include "tests/support/logs.hpp"

namespace tavok::application::node::usecases {
namespace {

namespace fs = std::filesystem;
using test::kDeliveryCredential;

// GoogleTest creates a new fixture object for every test, so each starts with an empty directory
// and an empty log.
class SubscriptionTemplatesTest : public ::testing::Test {
  using LogCapture = ::tavok::testing::LogCapture;

 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time in separate
    // directories.
    dir_ = fs::temp_directory_path() / ("tavok-templates-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left; a path that does not
    // exist is no error.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream closes at the end of the statement, so the file is complete before a
  // loader reads it. Binary mode keeps newlines as given.
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name, std::ios::binary) << text; }

  std::shared_ptr<SubscriptionTemplateLoader> Load(const fs::path& path) {
    // Every loader of a test logs into the same capture, so message counts add up over all of
    // them.
    auto loader = std::make_shared<SubscriptionTemplateLoader>(path.string(), logs_.Logger());
    loader->Load();
    return loader;
  }

  domain::node::NodeServerCredentials Keys() const { return domain::node::NodeServerCredentials(test::DeliveryKeys()); }

  // The renderer works from the loader's templates, and the plain formatter passed beside it
  // supplies the output when there is none.
  TemplateClashFormatter Clash(std::shared_ptr<SubscriptionTemplateLoader> loader) const {
    return TemplateClashFormatter(std::make_shared<TemplateRenderer>(std::move(loader), Keys()),
                                  ClashFormatter(Keys()));
  }
  TemplateSurgeFormatter Surge(std::shared_ptr<SubscriptionTemplateLoader> loader) const {
    return TemplateSurgeFormatter(std::make_shared<TemplateRenderer>(std::move(loader), Keys()),
                                  SurgeFormatter(Keys()));
  }

  fs::path dir_;
  LogCapture logs_;
};

TEST_F(SubscriptionTemplatesTest, ClashTemplateGetsProxiesAndNames) {
  // The marks for the proxies stand in YAML comment lines. Each mark appears twice, which shows
  // how repeats are treated.
  Write("custom.clash.yaml",
        "mixed-port: 7890\n"
        "proxies:\n"
        "# {{PROXIES}}\n"
        "proxy-groups:\n"
        "  - name: auto\n"
        "    type: select\n"
        "    proxies: [{{PROXY_NAMES}}]\n"
        "# {{PROXIES}}\n"
        "# all: {{PROXY_NAMES}}\n");
  // A second candidate for the same format, which must lose to the ".yaml" file.
  Write("custom.clash.yml", "unused: true\n");
  const auto records = test::DeliveryRecords();
  const std::string out = Clash(Load(dir_)).FormatWithPassword(records, kDeliveryCredential);

  const YAML::Node doc = YAML::Load(out);
  ASSERT_TRUE(doc["mixed-port"]) << ".yml won over .yaml:\n" << out;
  const YAML::Node proxies = doc["proxies"];
  ASSERT_TRUE(proxies.IsSequence()) << out;
  std::vector<std::string> names;
  for (const auto& p : proxies) names.push_back(p["name"].as<std::string>());
  std::vector<std::string> group;
  for (const auto& n : doc["proxy-groups"][0]["proxies"]) group.push_back(n.as<std::string>());
  // The group names exactly the proxies written: the record without
  // settings is in neither.
  EXPECT_EQ(names, group);
  EXPECT_EQ(10u, names.size());
  EXPECT_EQ("Relay 'HK'", names.back());
  // Inside single quotes YAML writes a quote as two, so the name Relay 'HK' appears with both of
  // its quotes doubled.
  EXPECT_NE(std::string::npos, out.find("'Relay ''HK'''")) << out;
  // Only the first proxies mark is replaced; every names mark is.
  EXPECT_NE(std::string::npos, out.find("\n# {{PROXIES}}\n# all: 'HK 01 #1', ")) << out;
  // The same per-protocol entries as the built-in format.
  const YAML::Node builtin = YAML::Load(ClashFormatter(Keys()).FormatWithPassword(records, kDeliveryCredential));
  // Compares dumped text because == on yaml-cpp nodes tests whether they are the same node, not
  // whether their contents match.
  EXPECT_EQ(YAML::Dump(builtin["proxies"]), YAML::Dump(proxies));
  testing::ExpectClashSchemaValid(out);
}

TEST_F(SubscriptionTemplatesTest, SurgeTemplateIsServedAsItIs) {
  // The template has a proxy line of its own and no marks, so the subscriber's nodes are not added
  // to it.
  const std::string text = "[General]\nloglevel = notify\n\n[Proxy]\nmine = direct\n";
  Write("custom.surge.conf", text);
  EXPECT_EQ(text, Surge(Load(dir_)).FormatWithPassword(test::DeliveryRecords(), kDeliveryCredential));
  EXPECT_EQ(text, Surge(Load(dir_)).Format({}));
}

TEST_F(SubscriptionTemplatesTest, LoaderLooksUpTrimmedAndCaseFolded) {
  Write("custom.clash.yml", "a: 1\n");
  Write("custom.base64.conf", "b");
  const auto loader = Load(dir_);
  // Every matching file counts, here one for Clash and one for Base64.
  EXPECT_EQ(2u, loader->Count());
  ASSERT_TRUE(loader->Get("  CLASH \n"));
  EXPECT_EQ("a: 1\n", *loader->Get("  CLASH \n"));
  EXPECT_FALSE(loader->Get("surge"));
  EXPECT_EQ(1u, logs_.WithMessage("subscription templates loaded").size());
}

TEST_F(SubscriptionTemplatesTest, MissingOrBrokenTemplatesFallBackToBuiltInOutput) {
  const auto records = test::DeliveryRecords();
  // Rendered without any template, as the reference for each fallback below.
  const std::string builtin_clash = ClashFormatter(Keys()).FormatWithPassword(records, kDeliveryCredential);
  const std::string builtin_surge = SurgeFormatter(Keys()).FormatWithPassword(records, kDeliveryCredential);

  // No directory at all.
  const auto none = Load(dir_ / "absent");
  EXPECT_EQ(0u, none->Count());
  EXPECT_EQ(1u, logs_.WithMessage("templates directory not found, using default formatters").size());
  EXPECT_EQ(builtin_clash, Clash(none).FormatWithPassword(records, kDeliveryCredential));
  EXPECT_EQ(builtin_surge, Surge(none).FormatWithPassword(records, kDeliveryCredential));

  // An unreadable ".yaml" (a directory by that name) gives way to ".yml";
  // a link that leads out of the directory is not followed.
  fs::create_directories(dir_ / "custom.clash.yaml");
  Write("custom.clash.yml", "from: yml\n");
  // Lies beside the test's directory, not in it, so TearDown does not remove it and the test has
  // to.
  const fs::path outside = dir_.string() + "-outside.conf";
  std::ofstream(outside) << "secret\n";
  fs::create_symlink(outside, dir_ / "custom.surge.conf");
  const auto loader = Load(dir_);
  // Must come after Load, or the link would dangle and no longer lead to a real file outside. It
  // comes before the assertions so that a failing one cannot leave the file behind.
  fs::remove(outside);
  ASSERT_TRUE(loader->Get("clash"));
  EXPECT_EQ("from: yml\n", *loader->Get("clash"));
  EXPECT_FALSE(loader->Get("surge"));
  EXPECT_EQ(1u, logs_.WithMessage("path traversal attempt detected").size());
  // With the link refused there is no Surge template, although the same loader does hold one for
  // Clash.
  EXPECT_EQ(builtin_surge, Surge(loader).FormatWithPassword(records, kDeliveryCredential));
  // A template without marks is its own output.
  EXPECT_EQ("from: yml\n", Clash(loader).FormatWithPassword(records, kDeliveryCredential));
}

}  // namespace
}  // namespace tavok::application::node::usecases
