-- +goose Up
-- The daily rows of subscription_usage_stats summed per business day, so a
-- range of days reads days rather than subscriptions x days:
--   scope 'platform' (scope_id 0): every row of the day;
--   scope 'resource' (scope_id the resource id): the rows of one node or
--     forwarding rule;
--   scope 'user' (scope_id the user id): the rows of the user's
--     subscriptions, deleted ones included (readers take those out).
-- In the platform and user scopes resource_type '' holds the sums over
-- every type (no daily row has an empty type); row_count is the number of
-- daily rows summed. Whoever writes daily rows rebuilds the totals of their day in
-- the same transaction; this fills them for the rows already there.
CREATE TABLE IF NOT EXISTS usage_daily_totals (
    scope VARCHAR(10) NOT NULL,
    resource_type VARCHAR(50) NOT NULL,
    period DATE NOT NULL,
    scope_id BIGINT UNSIGNED NOT NULL,
    upload BIGINT UNSIGNED NOT NULL DEFAULT 0,
    download BIGINT UNSIGNED NOT NULL DEFAULT 0,
    total BIGINT UNSIGNED NOT NULL DEFAULT 0,
    row_count BIGINT UNSIGNED NOT NULL DEFAULT 0,
    PRIMARY KEY (scope, resource_type, period, scope_id),
    INDEX idx_usage_daily_totals_period (period)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- The table's creation commits on its own: a run cut off half-way (a lock
-- wait on a roll-up running meanwhile, say) leaves partial totals, and
-- running it again starts over.
DELETE FROM usage_daily_totals;

INSERT INTO usage_daily_totals (scope, resource_type, period, scope_id, upload, download, total, row_count)
SELECT 'platform', resource_type, period, 0, SUM(upload), SUM(download), SUM(total), COUNT(*)
FROM subscription_usage_stats WHERE granularity = 'daily' GROUP BY resource_type, period;

INSERT INTO usage_daily_totals (scope, resource_type, period, scope_id, upload, download, total, row_count)
SELECT 'resource', resource_type, period, resource_id, SUM(upload), SUM(download), SUM(total), COUNT(*)
FROM subscription_usage_stats WHERE granularity = 'daily' GROUP BY resource_type, period, resource_id;

INSERT INTO usage_daily_totals (scope, resource_type, period, scope_id, upload, download, total, row_count)
SELECT 'user', u.resource_type, u.period, s.user_id, SUM(u.upload), SUM(u.download), SUM(u.total), COUNT(*)
FROM subscription_usage_stats u JOIN subscriptions s ON s.id = u.subscription_id
WHERE u.granularity = 'daily' GROUP BY u.resource_type, u.period, s.user_id;

INSERT INTO usage_daily_totals (scope, resource_type, period, scope_id, upload, download, total, row_count)
SELECT scope, '', period, scope_id, SUM(upload), SUM(download), SUM(total), SUM(row_count)
FROM usage_daily_totals WHERE scope IN ('platform', 'user') GROUP BY scope, period, scope_id;

-- +goose Down
DROP TABLE IF EXISTS usage_daily_totals;
