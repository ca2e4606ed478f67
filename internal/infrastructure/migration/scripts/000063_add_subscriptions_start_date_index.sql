-- +goose Up
-- Every 30 s one server process looks for the subscriptions whose start
-- has just come (a start in the last half minute): the index reads those
-- rows alone instead of the whole table. Built in place while writers go
-- on (InnoDB online DDL on MySQL 8 and MariaDB alike).
ALTER TABLE subscriptions ADD INDEX idx_subscriptions_start_date (start_date), ALGORITHM=INPLACE, LOCK=NONE;

-- +goose Down
ALTER TABLE subscriptions DROP INDEX idx_subscriptions_start_date;
