-- +goose Up
-- What the traffic flush has taken in from the Redis staging of each rule:
-- the staging hash's generation and its counter values at the last move.
-- The move adds the difference and records the values in one statement
-- under a row lock, so the same staged bytes never reach the counters twice.
ALTER TABLE forward_rules
    ADD COLUMN traffic_generation VARCHAR(32) NOT NULL DEFAULT '',
    ADD COLUMN traffic_moved_upload BIGINT NOT NULL DEFAULT 0,
    ADD COLUMN traffic_moved_download BIGINT NOT NULL DEFAULT 0;

-- +goose Down
ALTER TABLE forward_rules
    DROP COLUMN traffic_generation,
    DROP COLUMN traffic_moved_upload,
    DROP COLUMN traffic_moved_download;
