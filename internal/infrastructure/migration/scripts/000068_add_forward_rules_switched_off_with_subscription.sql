-- +goose Up
-- Whether a rule is off because its subscription's suspension switched it
-- off (and nothing switched it since): the subscription's activation
-- switches on these and no others. Set in the statement that disables the
-- rule, in the suspension's transaction, so it commits or rolls back with
-- the rule's status; an owner's or administrator's enable or disable clears
-- it. Earlier versions kept this record in Redis
-- ("tavok:subscription:<id>:disabled_rules"), which an activation still
-- reads until it is cleared.
ALTER TABLE forward_rules
    ADD COLUMN switched_off_with_subscription BOOLEAN NOT NULL DEFAULT FALSE;

-- +goose Down
-- A rule switched off by a suspension then stays off at the activation.
ALTER TABLE forward_rules DROP COLUMN switched_off_with_subscription;
