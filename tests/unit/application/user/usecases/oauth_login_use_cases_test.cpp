// Provider sign-in: starting (state, PKCE verifier, store) and completing
// (state, code, profile, account, session), over in-memory stand-ins.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/application/user/usecases/auth_helper.hpp"
#include "internal/application/user/usecases/handle_oauth_callback_use_case.hpp"
#include "internal/application/user/usecases/initiate_oauth_login_use_case.hpp"
#include "internal/shared/utils/crypto.hpp"
#include "internal/shared/utils/task_lane.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/user_fakes.hpp"

namespace tavok::application::user {
namespace {

using namespace std::chrono_literals;
namespace vo = domain::user::valueobjects;

// One provider: hands out a verifier per URL, takes codes it was told
// about, answers a scripted profile.
class FakeProvider : public OAuthCallbackClient {
 public:
  explicit FakeProvider(std::string name) : name_(std::move(name)) {}

  // These switches make a call throw until a test clears them; a table that reuses the provider
  // has to reset them between rows.
  bool fail_auth_url = false;
  bool fail_user_info = false;
  OAuthUserInfo profile;
  // Counts calls to ExchangeCode, refused ones included, so a test can show that the provider was
  // not contacted.
  int exchanges = 0;

  AuthURLResult GetAuthURL(const std::string& state) override {
    if (fail_auth_url) throw shared::errors::Error("pkce unavailable");
    // Numbering starts at 1 for each provider object, so the first URL from either one comes with
    // "verifier-1". A scripted failure throws above and uses up no number.
    const std::string verifier = "verifier-" + std::to_string(++issued_);
    return {"https://" + name_ + ".example/authorize?state=" + state, verifier};
  }
  // The code "good" is accepted with any verifier the provider issued.
  std::string ExchangeCode(const shared::Context&, const std::string& code, const std::string& verifier) override {
    ++exchanges;
    // The verifier is checked only by its prefix. That catches one that was lost on the way, while
    // last_verifier lets a test check which one arrived.
    if (code != "good" || verifier.rfind("verifier-", 0) != 0)
      throw shared::errors::Error("failed to exchange code: bad_verification_code");
    last_verifier = verifier;
    return "provider-token";
  }
  OAuthUserInfo GetUserInfo(const shared::Context&, const std::string& token) override {
    // Accepts only the token that ExchangeCode returns, so a callback that skipped the exchange or
    // passed on another value would fail here.
    if (fail_user_info || token != "provider-token") throw shared::errors::Error("failed to get user info: status 401");
    return profile;
  }

  std::string last_verifier;

 private:
  std::string name_;
  int issued_ = 0;
};

// Keeps each state with its verifier and gives it out once. The map is public so that tests can
// see whether a state was stored or used up.
class FakeStateStore : public StateStore {
 public:
  bool fail_set = false;
  bool fail_get = false;
  void Set(const shared::Context&, const std::string& state, const std::string& verifier) override {
    // Throws before the write, so a failed Set leaves no row behind.
    if (fail_set) throw shared::errors::Error("failed to store state in redis: connection refused");
    rows[state] = verifier;
  }
  StateInfo VerifyAndGet(const shared::Context&, const std::string& state) override {
    auto it = rows.find(state);
    if (fail_get) throw shared::errors::Error("failed to retrieve state from redis: connection refused");
    if (it == rows.end()) throw StateNotFoundError();
    // The verifier has to be copied before the erase, which invalidates the iterator. Removing the
    // row is what makes a state single use: a second call with it ends in StateNotFoundError.
    StateInfo info{it->second, {}};
    rows.erase(it);
    return info;
  }
  std::map<std::string, std::string> rows;
};

OAuthUserInfo Profile(std::string email, std::string name, bool verified, std::string provider, std::string id) {
  return OAuthUserInfo{std::move(email), std::move(name),     "https://avatars.example/" + id,
                       verified,         std::move(provider), std::move(id)};
}

class OAuthLoginTest : public ::testing::Test {
 protected:
  // Goes through the real initiating use case, so the returned state has a row in states_ that a
  // later callback can consume.
  std::string Start(const std::string& provider) {
    return initiate_->Execute(ctx_, InitiateOAuthLoginCommand{provider}).State;
  }

  // The error text, or "ok" with the result in last_.
  std::string Callback(const std::string& provider, const std::string& state, const std::string& code = "good") {
    try {
      // Assigned only on success; after a refusal last_ still describes the previous sign-in.
      last_ = callback_.Execute(
          ctx_, HandleOAuthCallbackCommand{provider, code, state, "Agent/1.0", "mobile", "198.51.100.7", "Agent/1.0"});
      return "ok";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  std::string SignIn(const std::string& provider, const OAuthUserInfo& profile) {
    (provider == "github" ? github_ : google_)->profile = profile;
    return Callback(provider, Start(provider));
  }

  domain::user::UserPtr AddPasswordUser(const std::string& email, bool verified) {
    auto u = testing::NewTestUserForFakes(email, "Pass Word");
    u->SetPassword(vo::NewPassword("Secret123"), hasher_);
    // Verification generates a token and redeems it at once, and it happens before Create so that
    // the stored account already counts as verified.
    if (verified) u->VerifyEmail(u->GenerateEmailVerificationToken().Value());
    users_->Create(ctx_, *u);
    return u;
  }

  testing::ManualClock clock_{shared::utils::ParseRFC3339("2025-03-01T10:00:00Z")};
  shared::Context ctx_ = shared::Context::Background();
  testing::FakeHasher hasher_;
  // The initialisers below run in declaration order, and initiate_ and callback_ are built from
  // the members above them. Moving either one up would hand it pointers that are not yet set.
  std::shared_ptr<testing::FakeUserRepository> users_ = std::make_shared<testing::FakeUserRepository>();
  std::shared_ptr<testing::FakeSessionRepository> sessions_ = std::make_shared<testing::FakeSessionRepository>();
  std::shared_ptr<testing::FakeOAuthAccountRepository> accounts_ =
      std::make_shared<testing::FakeOAuthAccountRepository>();
  std::shared_ptr<FakeProvider> github_ = std::make_shared<FakeProvider>("github");
  std::shared_ptr<FakeProvider> google_ = std::make_shared<FakeProvider>("google");
  std::shared_ptr<FakeStateStore> states_ = std::make_shared<FakeStateStore>();
  // Google comes before GitHub here and in callback_. Both have the same type, so swapping them
  // would compile and send each sign-in to the wrong provider.
  std::shared_ptr<InitiateOAuthLoginUseCase> initiate_ =
      std::make_shared<InitiateOAuthLoginUseCase>(google_, github_, testing::QuietLogger(), states_);
  std::shared_ptr<testing::RecordingNewUserNotifier> notices_ = std::make_shared<testing::RecordingNewUserNotifier>();
  std::shared_ptr<shared::utils::TaskLane> tasks_ =
      shared::utils::TaskLane::OnOwnPool("test-task", 1, testing::QuietLogger());
  // Gets no state store of its own but is handed initiate_, and a callback uses up the rows that
  // initiate_ wrote to states_. The long sessions expected below come from the 30 in the session
  // settings.
  HandleOAuthCallbackUseCase callback_{users_,
                                       accounts_,
                                       sessions_,
                                       google_,
                                       github_,
                                       std::make_shared<testing::FakeJWT>(),
                                       initiate_,
                                       std::make_shared<AuthHelper>(users_, sessions_, testing::QuietLogger(),
                                                                    std::make_shared<testing::LocalAdminGrantLock>()),
                                       shared::config::SessionConfig{1, 30},
                                       notices_,
                                       tasks_,
                                       testing::QuietLogger()};
  HandleOAuthCallbackResult last_;
};

TEST_F(OAuthLoginTest, StartingStoresAFreshPaddedStateWithTheProvidersVerifier) {
  const auto first = initiate_->Execute(ctx_, InitiateOAuthLoginCommand{"github"});
  // The state carries 32 bytes. In Base64 the first 30 make ten groups of four characters, and the
  // last two make one more group ending in a single "=", which gives 44.
  EXPECT_EQ(first.State.size(), 44u);
  EXPECT_EQ(first.State.back(), '=');
  // The URL-safe alphabet has "-" and "_" in place of "+" and "/", so the state can be put into
  // the query string above as it is.
  EXPECT_EQ(first.State.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
            std::string::npos)
      << first.State;
  EXPECT_EQ(shared::utils::Base64URLDecode(first.State).size(), 32u);
  EXPECT_EQ(first.AuthURL, "https://github.example/authorize?state=" + first.State);
  EXPECT_EQ(states_->rows.at(first.State), "verifier-1");

  const auto second = initiate_->Execute(ctx_, InitiateOAuthLoginCommand{"google"});
  // Compares states and not verifiers, since the Google fake numbers its own and also begins with
  // "verifier-1".
  EXPECT_NE(second.State, first.State);
  EXPECT_EQ(second.AuthURL.rfind("https://google.example/", 0), 0u);
}

TEST_F(OAuthLoginTest, StartingRefusalsStoreNothing) {
  struct Case {
    const char* name;
    const char* provider;
    std::function<void()> arrange;
    std::string want;
  } cases[] = {
      {"provider name in other case", "GitHub", [] {}, "unsupported OAuth provider: GitHub"},
      {"no provider", "", [] {}, "unsupported OAuth provider: "},
      {"no PKCE pair", "github", [&] { github_->fail_auth_url = true; }, "failed to get auth URL: pkce unavailable"},
      {"store down", "google", [&] { states_->fail_set = true; },
       "failed to store state: failed to store state in redis: connection refused"},
  };
  // The switches stay on from row to row. The GitHub failure does no harm to the last row because
  // that one uses Google; a new GitHub row placed after it would fail for the wrong reason.
  for (const auto& c : cases) {
    c.arrange();
    try {
      initiate_->Execute(ctx_, InitiateOAuthLoginCommand{c.provider});
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.want) << c.name;
    }
    // For the PKCE row this shows that a state is not stored when no URL could be built for it.
    EXPECT_TRUE(states_->rows.empty()) << c.name;
  }
}

TEST_F(OAuthLoginTest, FirstSignInCreatesTheFirstAccountAsAdministratorWithALongSession) {
  ASSERT_EQ(SignIn("github", Profile("Octo@Example.com", "Octo Cat", true, "github", "42")), "ok");
  EXPECT_TRUE(last_.IsNewUser);
  // The account's address is in lower case, while the provider link below keeps the spelling the
  // provider sent.
  EXPECT_EQ(last_.User->Email().String(), "octo@example.com");
  // Nothing grants the role in this test: the account becomes administrator by being the first in
  // an empty repository.
  EXPECT_EQ(users_->Stored(last_.User->ID())->Role().String(), "admin");
  EXPECT_FALSE(last_.User->HasPassword());
  EXPECT_EQ(github_->last_verifier, "verifier-1") << "the verifier stored with the state";
  EXPECT_TRUE(states_->rows.empty()) << "the state is used up";

  const auto account = accounts_->GetByProviderAndUserID(ctx_, "github", "42");
  ASSERT_TRUE(account);
  EXPECT_EQ(account->UserID, last_.User->ID());
  EXPECT_EQ(account->ProviderEmail, "Octo@Example.com");
  EXPECT_EQ(account->ProviderUsername, "Octo Cat");
  EXPECT_EQ(account->ProviderAvatarURL, "https://avatars.example/42");
  EXPECT_EQ(account->LoginCount, 1u);

  const auto sessions = sessions_->GetByUserID(ctx_, last_.User->ID());
  ASSERT_EQ(sessions.size(), 1u);
  // The command has no remember-me choice, and the session gets the 30-day length rather than the
  // one-day length.
  EXPECT_EQ(sessions[0].ExpiresAt, clock_.Now() + std::chrono::hours(24 * 30));
  EXPECT_EQ(sessions[0].DeviceType, "mobile");
  // The fake token spells out user, session and role. Ending in "admin", it shows that the role
  // was granted before the token was issued, so the first sign-in already has administrator
  // rights.
  EXPECT_EQ(last_.AccessToken, "access|" + last_.User->SID() + "|" + sessions[0].ID + "|admin");
  EXPECT_EQ(last_.ExpiresIn, 900);

  // The second identity is an ordinary user.
  ASSERT_EQ(SignIn("google", Profile("g@example.com", "Gee Person", true, "google", "g-1")), "ok");
  EXPECT_EQ(users_->Stored(last_.User->ID())->Role().String(), "user");

  // Administrators hear of each account a sign-up made, with its provider.
  const auto notices = notices_->WaitFor(2);
  // The count is checked separately because the set below would hide a duplicate; the set in turn
  // makes the order of arrival irrelevant.
  ASSERT_EQ(notices.size(), 2u);
  std::set<std::string> seen;
  for (const auto& n : notices) seen.insert(n.Email + " " + n.Name + " " + n.Source);
  EXPECT_EQ(seen, (std::set<std::string>{"octo@example.com Octo Cat github", "g@example.com Gee Person google"}));
}

TEST_F(OAuthLoginTest, ALinkedIdentityReachesItsAccountWhateverAddressItNowReports) {
  ASSERT_EQ(SignIn("github", Profile("octo@example.com", "Octo Cat", true, "github", "42")), "ok");
  const auto user_id = last_.User->ID();
  // The same GitHub id arrives with a new and unverified address. It still succeeds, so a linked
  // identity is found by provider and id, and the rule about verified addresses applies only to
  // identities without a link.
  ASSERT_EQ(SignIn("github", Profile("new-address@example.com", "Renamed", false, "github", "42")), "ok");
  EXPECT_FALSE(last_.IsNewUser);
  EXPECT_EQ(last_.User->ID(), user_id);
  EXPECT_EQ(users_->Size(), 1u);
  const auto account = accounts_->GetByProviderAndUserID(ctx_, "github", "42");
  EXPECT_EQ(account->LoginCount, 2u);
  EXPECT_EQ(account->ProviderEmail, "octo@example.com") << "the stored profile is not refreshed";

  // A failed login record does not fail the sign-in.
  accounts_->fail_update = true;
  EXPECT_EQ(SignIn("github", Profile("octo@example.com", "Octo Cat", true, "github", "42")), "ok");
  // The one notice comes from the first sign-in, which created the account; the two later ones add
  // none.
  EXPECT_EQ(notices_->WaitFor(1).size(), 1u) << "signing in to an account announces nothing";
}

// An identity is linked to an account found by its address only when the
// account has shown it owns that address: else whoever registered the
// address first would keep a password into the owner's account.
TEST_F(OAuthLoginTest, LinkingByAddressNeedsAnAccountThatProvedTheAddress) {
  struct Case {
    const char* name;
    std::function<domain::user::UserPtr()> existing;
    std::string want;
  } cases[] = {
      {"verified password account", [&] { return AddPasswordUser("mia@example.com", true); }, "ok"},
      {"unverified password account", [&] { return AddPasswordUser("mia@example.com", false); },
       std::string(kOAuthAccountEmailNotVerified)},
      // Left by an earlier provider sign-in whose link was not stored: its
      // address came verified from a provider.
      {"account without password",
       [&] {
         auto u = testing::NewTestUserForFakes("mia@example.com");
         users_->Create(ctx_, *u);
         return u;
       },
       "ok"},
  };
  for (const auto& c : cases) {
    // Each row uses the same address and needs empty stores. Replacing the members does not reach
    // callback_, which keeps the pointers it was built with, so a use case over the new stores is
    // built for every row.
    users_ = std::make_shared<testing::FakeUserRepository>();
    accounts_ = std::make_shared<testing::FakeOAuthAccountRepository>();
    sessions_ = std::make_shared<testing::FakeSessionRepository>();
    // Passes no notifier, as no row is meant to create an account; states still come from the
    // shared initiate_.
    HandleOAuthCallbackUseCase uc{users_,
                                  accounts_,
                                  sessions_,
                                  google_,
                                  github_,
                                  std::make_shared<testing::FakeJWT>(),
                                  initiate_,
                                  std::make_shared<AuthHelper>(users_, sessions_, testing::QuietLogger(),
                                                               std::make_shared<testing::LocalAdminGrantLock>()),
                                  shared::config::SessionConfig{1, 30},
                                  nullptr,
                                  tasks_,
                                  testing::QuietLogger()};
    // Must run after the stores are replaced: the lambdas reach users_ through the fixture, so an
    // earlier call would put the account into the old repository.
    const auto existing = c.existing();
    // The address differs from the stored one only in case, so the match depends on normalisation;
    // without it a second account would appear.
    google_->profile = Profile("MIA@example.com", "Mia Person", true, "google", "g-7");
    std::string got = "ok";
    HandleOAuthCallbackResult result;
    try {
      result = uc.Execute(ctx_, HandleOAuthCallbackCommand{"google", "good", Start("google"), "", "web", "", ""});
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(users_->Size(), 1u) << c.name << ": no second account";
    if (c.want == "ok") {
      EXPECT_EQ(result.User->ID(), existing->ID()) << c.name;
      EXPECT_FALSE(result.IsNewUser) << c.name;
      EXPECT_EQ(accounts_->GetByUserID(ctx_, existing->ID()).size(), 1u) << c.name;
    } else {
      EXPECT_EQ(accounts_->Size(), 0u) << c.name << ": nothing linked";
      // The refusal has to come before the session is written, and not merely withhold the tokens.
      EXPECT_TRUE(sessions_->GetByUserID(ctx_, existing->ID()).empty()) << c.name;
    }
  }
}

TEST_F(OAuthLoginTest, RefusedSignInsLeaveNoAccountLinkOrSession) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string provider;
    // A function, so that the state is issued only when its row runs. States issued while the
    // table was built would all sit in the store at once and break the check that it is empty
    // after each row.
    std::function<std::string()> state;
    std::string code;
    std::string want;  // whole text, or its start when ending in ": "
  } cases[] = {
      {"state never issued", [] {}, "github", [] { return std::string("forged"); }, "good",
       "invalid or expired state parameter"},
      {"provider not verified the address",
       [&] { github_->profile = Profile("x@example.com", "Ex Person", false, "github", "1"); }, "github",
       [&] { return Start("github"); }, "good", std::string(kOAuthEmailNotVerifiedByProvider)},
      {"unusable name", [&] { github_->profile = Profile("x@example.com", "X", true, "github", "1"); }, "github",
       [&] { return Start("github"); }, "good", "invalid name: "},
      {"unusable address", [&] { github_->profile = Profile("not an address", "Ex Person", true, "github", "1"); },
       "github", [&] { return Start("github"); }, "good", "invalid email: "},
      {"code refused", [] {}, "github", [&] { return Start("github"); }, "stale",
       "failed to exchange authorization code: failed to exchange code: bad_verification_code"},
      {"profile unreadable", [&] { github_->fail_user_info = true; }, "github", [&] { return Start("github"); }, "good",
       "failed to get user info: failed to get user info: status 401"},
      {"provider in other case", [] {}, "GitHub", [&] { return Start("github"); }, "good",
       "unsupported OAuth provider: GitHub"},
  };
  for (const auto& c : cases) {
    // Undoes what earlier rows arranged, so a row has to state only what differs from a sign-in
    // that would succeed.
    github_->fail_user_info = false;
    github_->profile = Profile("ok@example.com", "Ok Person", true, "github", "1");
    c.arrange();
    // The count runs on across rows, so a row can only be judged by the change from here.
    const int exchanges_before = github_->exchanges;
    const std::string got = Callback(c.provider, c.state(), c.code);
    // The length test guards the subtraction: for a text shorter than two characters, size() - 2
    // would wrap around and substr would throw.
    if (c.want.size() > 2 && c.want.substr(c.want.size() - 2) == ": ") {
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
    EXPECT_EQ(users_->Size(), 0u) << c.name;
    EXPECT_EQ(accounts_->Size(), 0u) << c.name;
    EXPECT_TRUE(sessions_->Rows().empty()) << c.name;
    // The "GitHub" row brings a valid state issued for "github" and is refused for its provider
    // name, yet the state is gone. The state is therefore consumed whatever the provider check
    // says, and a retry needs a new one.
    EXPECT_TRUE(states_->rows.empty()) << c.name << ": the state is used up even on failure";
    // Only the forged state and the misspelt provider stop before the exchange. The other rows
    // fail during it or after it, so their count is left unchecked.
    if (c.want == "invalid or expired state parameter" || c.provider != "github") {
      EXPECT_EQ(github_->exchanges, exchanges_before) << c.name << ": the provider is not asked";
    }
  }
}

// The steps the failure page tells apart say which they are; every other
// failure carries no step.
TEST_F(OAuthLoginTest, FailuresSayWhichStepFailed) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string provider;
    bool forged_state;
    std::string code;
    // Empty means that the failure must not carry an OAuthCallbackError; it still has to be a
    // failure.
    std::optional<OAuthFailure> want;
  } cases[] = {
      {"state never issued", [] {}, "github", true, "good", OAuthFailure::InvalidState},
      {"code refused", [] {}, "github", false, "stale", OAuthFailure::ExchangeFailed},
      {"profile unreadable", [&] { github_->fail_user_info = true; }, "github", false, "good",
       OAuthFailure::UserInfoFailed},
      {"unproved address", [&] { AddPasswordUser("ok@example.com", false); }, "github", false, "good",
       OAuthFailure::AccountEmailNotVerified},
      {"unusable name", [&] { github_->profile = Profile("x@example.com", "X", true, "github", "1"); }, "github", false,
       "good", std::nullopt},
      {"provider in other case", [] {}, "GitHub", false, "good", std::nullopt},
  };
  for (const auto& c : cases) {
    // Resets the provider but not the repositories. The account added by the "unproved address"
    // row stays, which does not matter to the rows after it: one uses another address and the
    // other is refused for its provider name.
    github_->fail_user_info = false;
    github_->profile = Profile("ok@example.com", "Ok Person", true, "github", "1");
    c.arrange();
    const std::string state = c.forged_state ? "forged" : Start("github");
    // Holds the thrown error as a pointer, which is null when nothing was thrown. The assertion
    // below therefore also catches a sign-in that succeeds by mistake.
    const std::exception_ptr failure = shared::errors::Capture([&] {
      callback_.Execute(ctx_, HandleOAuthCallbackCommand{c.provider, c.code, state, "", "web", "", ""});
    });
    ASSERT_TRUE(failure) << c.name;
    const auto typed = shared::errors::FindError<OAuthCallbackError>(failure);
    // Without a typed error the left side becomes an empty optional, so one comparison covers both
    // kinds of row.
    EXPECT_EQ(typed ? std::optional<OAuthFailure>(typed->Failure()) : std::nullopt, c.want) << c.name;
  }
}

TEST_F(OAuthLoginTest, AnInactiveLinkedAccountGetsNoSession) {
  ASSERT_EQ(SignIn("github", Profile("octo@example.com", "Octo Cat", true, "github", "42")), "ok");
  auto user = users_->Stored(last_.User->ID());
  user->Suspend("abuse");
  // Writes the suspension back, since the next sign-in loads the account from the repository.
  users_->Update(ctx_, *user);
  // Clears the session of the first, successful sign-in; otherwise the check for no sessions at
  // the end could not tell it from one made by the refused attempt.
  sessions_->DeleteByUserID(ctx_, user->ID());

  try {
    // The direct call keeps the error's type, which Callback would reduce to text.
    callback_.Execute(ctx_, HandleOAuthCallbackCommand{"github", "good", Start("github"), "", "", "", ""});
    ADD_FAILURE() << "suspended account signed in";
  } catch (const UserValidationError& e) {
    EXPECT_EQ(e.Code(), kCodeAccountInactive);
    EXPECT_STREQ(e.what(), "account is not active");
  }
  EXPECT_TRUE(sessions_->GetByUserID(ctx_, user->ID()).empty());
  // One from the first sign-in and one from the refused attempt: the link's counter is raised
  // before the account's status ends the sign-in.
  EXPECT_EQ(accounts_->GetByProviderAndUserID(ctx_, "github", "42")->LoginCount, 2u) << "the attempt is still counted";
}

}  // namespace
}  // namespace tavok::application::user
