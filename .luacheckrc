-- The traffic scripts as Redis runs them: Lua 5.1, with Redis's read-only
-- globals. The test TrafficScriptsLint checks each script as Redis receives
-- it, the files the build puts together (internal/infrastructure/cache/lua/).
std = "lua51"
read_globals = {"redis", "KEYS", "ARGV"}
