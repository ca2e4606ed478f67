-- +goose Up
-- The reads of every subscription's daily rows over a range of days (the
-- administrator's per-subscription list and ranking, the monthly roll-up,
-- the catch-up's check for yesterday) select by granularity and period and
-- need only these columns: the index answers them without the table.
-- Built in place while writers go on (InnoDB online DDL on MySQL 8 and
-- MariaDB alike).
ALTER TABLE subscription_usage_stats
    ADD INDEX idx_usage_stats_daily_range (granularity, period, subscription_id, resource_type, upload, download, total),
    ALGORITHM=INPLACE, LOCK=NONE;

-- +goose Down
ALTER TABLE subscription_usage_stats DROP INDEX idx_usage_stats_daily_range;
