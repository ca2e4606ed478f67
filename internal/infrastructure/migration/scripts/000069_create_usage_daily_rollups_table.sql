-- +goose Up
-- The hours of a business day that its daily rows in
-- subscription_usage_stats were read from: bit h of hours_read stands for
-- the day's hour h (0x00FFFFFF: the whole day). Written in the transaction
-- that writes the day's rows. A day whose roll-up could not read every hour
-- (Redis failing at its last try) is tried again while its hour buckets
-- live, and its rows are replaced only by a read of more hours, compared
-- under this row's lock. A day with rows and no row here (or 0) was written
-- before the hours were kept and counts as whole.
CREATE TABLE IF NOT EXISTS usage_daily_rollups (
    period DATE NOT NULL PRIMARY KEY,
    hours_read INT UNSIGNED NOT NULL DEFAULT 0,
    created_at DATETIME(6) NOT NULL,
    updated_at DATETIME(6) NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- +goose Down
-- Without the table every day with rows counts as whole again: a short day
-- is no longer tried again.
DROP TABLE IF EXISTS usage_daily_rollups;
