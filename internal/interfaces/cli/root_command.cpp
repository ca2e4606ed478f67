/*
 * Turns the command line into one stored action and then runs it. CLI11 fills the flag records and
 * fires the callbacks during parsing, but a callback only assigns `action`; the command itself
 * starts after parsing has succeeded. That keeps a command's errors out of the parser's handlers
 * and sends them through Guard. Help, parse errors and the version flag return before any action
 * is run.
 */
#include "internal/interfaces/cli/root_command.hpp"

#include <CLI/CLI.hpp>

#include <csignal>

#include <exception>
#include <functional>
#include <iostream>
#include <string>

#include "internal/interfaces/cli/migrate/migrate_command.hpp"
#include "internal/interfaces/cli/server/server_command.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/version/version.hpp"

// All command-line parsing lives in this one file: CLI11 is costly to
// compile, and the commands themselves only need their flag records.
namespace tavok::interfaces::cli {

namespace {

constexpr const char* kEnvHelp = "Environment (development, test, production)";
constexpr const char* kConfigHelp = "Path to config file (default: ./configs/config.yaml)";

std::string Described(const char* short_text, const char* long_text) {
  return std::string(short_text) + "\n\n" + long_text;
}

// Runs a command body; its error is printed the way the parser prints its
// own, and turns into exit status 1.
int Guard(const std::function<void()>& body) {
  // Handlers are tried in order: a FatalError is taken by the first one, so it is not printed
  // again after its log line.
  try {
    body();
    return 0;
  } catch (const shared::logger::FatalError&) {
    return 1;  // already logged
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace

int Execute(int argc, char** argv) {
  // A log line to a closed pipe must not kill the process; socket writes
  // report EPIPE as an error anyway.
  std::signal(SIGPIPE, SIG_IGN);

  CLI::App app{Described("Tavok - subscription proxy service",
                         "Tavok is a production-ready application with a built-in HTTP server,\n"
                         "database migration tools and administrative commands."),
               "tavok"};
  app.set_help_flag("-h,--help", "help for tavok");
  bool show_version = false;
  app.add_flag("-v,--version", show_version, "version for tavok");

  int status = 0;
  // Stays empty until a callback sets it. The stored lambdas refer to the flag records by
  // reference, so it must be run before Execute returns.
  std::function<void()> action;

  server::Flags server_flags;
  auto* server_cmd = app.add_subcommand(
      "server", Described("Start the HTTP server", "Start the Tavok HTTP server with specified configuration."));
  server_cmd->add_option("-e,--env", server_flags.env, kEnvHelp)->capture_default_str();
  server_cmd->add_option("-c,--config", server_flags.config, kConfigHelp);
  server_cmd->add_flag("--skip-migration-check", server_flags.skip_migration_check,
                       "Skip migration status check on startup");
  server_cmd->allow_extras();  // positional arguments are accepted and ignored
  server_cmd->callback([&] { action = [&] { server::Run(server_flags); }; });

  migrate::Flags migrate_flags;
  auto* migrate_cmd = app.add_subcommand(
      "migrate", Described("Database migration tools",
                           "Manage database migrations including running migrations, checking status, and "
                           "creating new migration files."));
  migrate_cmd->add_option("-e,--env", migrate_flags.env, kEnvHelp)->capture_default_str();
  migrate_cmd->add_option("-c,--config", migrate_flags.config, kConfigHelp);
  // Zero is allowed so that a bare `migrate` reaches its callback below and shows help; the limit
  // of one keeps a single action per run.
  migrate_cmd->require_subcommand(0, 1);

  struct Sub {
    const char* name;
    const char* short_text;
    const char* long_text;
    void (*run)(const migrate::Flags&);
  };
  // One row makes one subcommand. Flags beyond env and config are added by name in the loop below,
  // so a new row that needs its own flag needs a branch there too.
  const Sub subs[] = {
      {"up", "Run all pending migrations",
       "Apply all pending database migrations to bring the database schema up to date.", &migrate::RunUp},
      {"down", "Rollback migrations", "Rollback a specified number of database migrations.", &migrate::RunDown},
      {"status", "Show migration status", "Display the current migration version and status of the database.",
       &migrate::RunStatus},
      {"create", "Create a new migration", "Create new migration files with the specified name.", &migrate::RunCreate},
      {"generate-user", "Generate user table migration", "Generate the initial user table migration files.",
       &migrate::RunGenerateUser},
  };
  for (const auto& sub : subs) {
    auto* cmd = migrate_cmd->add_subcommand(sub.name, Described(sub.short_text, sub.long_text));
    // The parent's -e/-c are inherited: accept them after the subcommand too.
    cmd->add_option("-e,--env", migrate_flags.env, kEnvHelp);
    // These write to the same fields as the parent's options, so leaving them out here keeps the
    // parent's value or the default.
    cmd->add_option("-c,--config", migrate_flags.config, kConfigHelp);
    auto run = sub.run;
    // run is captured by copy because it ends with this pass of the loop, while the callback fires
    // later, inside app.parse.
    cmd->callback([&, run] { action = [&, run] { run(migrate_flags); }; });
    // Made a std::string because == on two char pointers would compare addresses, not text.
    if (std::string(sub.name) == "down") {
      cmd->add_option("-n,--steps", migrate_flags.steps, "Number of migrations to rollback")->capture_default_str();
    } else if (std::string(sub.name) == "create") {
      cmd->add_option("-n,--name", migrate_flags.name, "Name of the migration (required)")->required();
    }
  }
  migrate_cmd->callback([&] {
    // CLI11 calls this for `migrate up` as well, after the subcommand's own callback. Without the
    // check, the help action would replace the chosen one.
    if (migrate_cmd->get_subcommands().empty()) {
      action = [&] { std::cout << migrate_cmd->help(); };
    }
  });

  // Both help exceptions derive from ParseError, so they must be caught before it; otherwise
  // asking for help would end with status 1.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Called for the message it prints. Its return value, such as 106 for a missing required
    // option, is dropped in favour of a plain 1.
    app.exit(e);
    return 1;
  }

  // Tested before the action, so `tavok -v server` prints the version and starts no server.
  if (show_version) {
    std::cout << "tavok version " << shared::version::Current() << "\n";
    return 0;
  }
  if (!action) {
    std::cout << app.help();
    return 0;
  }
  status = Guard(action);
  return status;
}

}  // namespace tavok::interfaces::cli
