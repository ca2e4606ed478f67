-- The traffic scripts as Redis runs them: Lua 5.1, with Redis's read-only
-- globals. The test TrafficScriptsLint checks each script as Redis receives
-- it (internal/infrastructure/cache/traffic_scripts.cpp puts it together).
std = "lua51"
read_globals = {"redis", "KEYS", "ARGV"}
