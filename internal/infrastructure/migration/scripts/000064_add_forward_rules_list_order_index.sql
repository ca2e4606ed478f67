-- +goose Up
-- The rule lists page live rules in their default order (sort order, then
-- newest first): with this index a page reads its rows in that order and
-- stops at the page's end, instead of reading and sorting every live rule
-- for each page. Built in place while writers go on (InnoDB online DDL on
-- MySQL 8 and MariaDB alike).
ALTER TABLE forward_rules
    ADD INDEX idx_forward_rules_list_order (deleted_at, sort_order, created_at DESC, id DESC),
    ALGORITHM=INPLACE, LOCK=NONE;

-- +goose Down
ALTER TABLE forward_rules DROP INDEX idx_forward_rules_list_order;
