-- The table the uploader's ClickHouse sink fills (INSERT INTO lumenfold_events
-- FORMAT JSONEachRow), one row per event. Written in syntax that ClickHouse
-- 18.16 (Debian 12) and current releases both accept.
--
-- (store_id, event_id) names an event across a fleet. A batch can arrive
-- twice (an upload interrupted after the server took it, before the store
-- acknowledged it): ReplacingMergeTree keeps one row per key once parts
-- merge, and a query with FINAL counts each event once at any time.
--
--   store_id          the store's id, 32 lowercase hexadecimal digits
--   event_id          the event's id in its store
--   event_date        the UTC day it was logged (the monthly partitions)
--   logged_at         the time it was logged, to the second, UTC
--   logged_at_micros  the same, microseconds since 1970 (exact)
--   type              the event's type name
--   fields            its "fields" object as text, exactly as its line of
--                     lumenfold-store export --format=jsonl has it
--   field_keys        its field names, in order
--   field_values      its field values as text, in the same order: a text
--                     itself, a number as in JSON, true or false, an empty
--                     text for a double that is not finite
--
-- A field's value: field_values[indexOf(field_keys, 'screen')].
CREATE TABLE IF NOT EXISTS lumenfold_events
(
    store_id String,
    event_id Int64,
    event_date Date,
    logged_at DateTime('UTC'),
    logged_at_micros Int64,
    type String,
    fields String,
    field_keys Array(String),
    field_values Array(String)
)
ENGINE = ReplacingMergeTree
PARTITION BY toYYYYMM(event_date)
ORDER BY (store_id, event_id);
