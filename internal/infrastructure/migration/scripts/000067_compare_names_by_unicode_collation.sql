-- +goose Up
-- Names of nodes, forward agents and resource groups are compared under
-- utf8mb4_unicode_520_ci: as before without regard to letter case, accents
-- or trailing spaces, but telling apart the characters above U+FFFF, which
-- utf8mb4_general_ci weighs alike, so two nodes named by two countries'
-- flags are two names. It also takes as equal names that differ only by characters it
-- ignores or by forms it folds (ß and ss, ligatures, full-width letters).
-- Statements compare a column with a parameter, and the column's collation
-- wins over the connection's (utf8mb4_general_ci), so the lookups by name
-- and uk_nodes_name follow the new rule alike.
--
-- Two nodes may hold names that are equal under the new rule: uk_nodes_name
-- would refuse the change with a duplicate entry that names no row. Such
-- nodes are looked for first and the migration stops, naming their ids;
-- the view node_name_collisions lists them with their names until one of
-- each group is renamed and the migration is run again. Forward agents and
-- resource groups have no unique key on their names and change as they are.
DROP PROCEDURE IF EXISTS tavok_refuse_colliding_node_names;
CREATE OR REPLACE VIEW node_name_collisions AS
    SELECT GROUP_CONCAT(id ORDER BY id SEPARATOR ', ') AS ids,
           GROUP_CONCAT(name ORDER BY id SEPARATOR ' | ') AS names
    FROM nodes
    GROUP BY name COLLATE utf8mb4_unicode_520_ci
    HAVING COUNT(*) > 1;
-- +goose StatementBegin
CREATE PROCEDURE tavok_refuse_colliding_node_names()
BEGIN
    DECLARE colliding TEXT;
    DECLARE refusal VARCHAR(128);
    SELECT GROUP_CONCAT(ids ORDER BY CAST(SUBSTRING_INDEX(ids, ',', 1) AS UNSIGNED) SEPARATOR '; ')
        INTO colliding FROM node_name_collisions;
    IF colliding IS NOT NULL THEN
        -- An error message keeps 128 characters on MySQL.
        SET refusal = CONCAT('rename nodes named alike (ids ',
                             IF(CHAR_LENGTH(colliding) > 40, CONCAT(LEFT(colliding, 37), '...'), colliding),
                             '): SELECT * FROM node_name_collisions');
        SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = refusal;
    END IF;
END
-- +goose StatementEnd
CALL tavok_refuse_colliding_node_names();
DROP PROCEDURE tavok_refuse_colliding_node_names;
DROP VIEW node_name_collisions;

ALTER TABLE nodes MODIFY name VARCHAR(100) COLLATE utf8mb4_unicode_520_ci NOT NULL;
ALTER TABLE forward_agents MODIFY name VARCHAR(100) COLLATE utf8mb4_unicode_520_ci NOT NULL;
ALTER TABLE resource_groups MODIFY name VARCHAR(100) COLLATE utf8mb4_unicode_520_ci NOT NULL;

-- +goose Down
-- Back to utf8mb4_general_ci, unless two nodes now hold names that it takes
-- as equal (two flags, two emoji): then the step stops as the Up step does,
-- naming them, and the view node_name_collisions lists them.
DROP PROCEDURE IF EXISTS tavok_refuse_colliding_node_names;
CREATE OR REPLACE VIEW node_name_collisions AS
    SELECT GROUP_CONCAT(id ORDER BY id SEPARATOR ', ') AS ids,
           GROUP_CONCAT(name ORDER BY id SEPARATOR ' | ') AS names
    FROM nodes
    GROUP BY name COLLATE utf8mb4_general_ci
    HAVING COUNT(*) > 1;
-- +goose StatementBegin
CREATE PROCEDURE tavok_refuse_colliding_node_names()
BEGIN
    DECLARE colliding TEXT;
    DECLARE refusal VARCHAR(128);
    SELECT GROUP_CONCAT(ids ORDER BY CAST(SUBSTRING_INDEX(ids, ',', 1) AS UNSIGNED) SEPARATOR '; ')
        INTO colliding FROM node_name_collisions;
    IF colliding IS NOT NULL THEN
        SET refusal = CONCAT('cannot go back: nodes named alike (ids ',
                             IF(CHAR_LENGTH(colliding) > 30, CONCAT(LEFT(colliding, 27), '...'), colliding),
                             '): SELECT * FROM node_name_collisions');
        SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = refusal;
    END IF;
END
-- +goose StatementEnd
CALL tavok_refuse_colliding_node_names();
DROP PROCEDURE tavok_refuse_colliding_node_names;
DROP VIEW node_name_collisions;

ALTER TABLE nodes MODIFY name VARCHAR(100) COLLATE utf8mb4_general_ci NOT NULL;
ALTER TABLE forward_agents MODIFY name VARCHAR(100) COLLATE utf8mb4_general_ci NOT NULL;
ALTER TABLE resource_groups MODIFY name VARCHAR(100) COLLATE utf8mb4_general_ci NOT NULL;
