-- +goose Up
-- What a subscription's period use counted already at the instant a usage
-- reset or a renewal set the period start to: per resource type ('node',
-- 'forward_rule', '' for every type), the traffic reported earlier in the
-- start's business hour with the node traffic staged then (hour_*), and
-- that with the earlier hours of the start's business day (day_*). The use
-- reads the start's hour from its bucket while that is in the window, then
-- the whole day from its daily row, and takes off the matching part, so
-- the period counts only the traffic reported after its start. Written in
-- the transaction that stores the start; only the subscription's current
-- start keeps its rows.
CREATE TABLE IF NOT EXISTS subscription_usage_bases (
    subscription_id BIGINT UNSIGNED NOT NULL,
    period_start DATETIME(6) NOT NULL,
    resource_type VARCHAR(50) NOT NULL,
    hour_upload BIGINT UNSIGNED NOT NULL DEFAULT 0,
    hour_download BIGINT UNSIGNED NOT NULL DEFAULT 0,
    hour_total BIGINT UNSIGNED NOT NULL DEFAULT 0,
    day_upload BIGINT UNSIGNED NOT NULL DEFAULT 0,
    day_download BIGINT UNSIGNED NOT NULL DEFAULT 0,
    day_total BIGINT UNSIGNED NOT NULL DEFAULT 0,
    created_at DATETIME(6) NOT NULL,
    PRIMARY KEY (subscription_id, period_start, resource_type)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- +goose Down
-- Without the table a period started by a reset or renewal counts its
-- start's hour (and later its day) whole again, as before it.
DROP TABLE IF EXISTS subscription_usage_bases;
