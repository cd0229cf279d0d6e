-- The table the collectors forward every message into, one row per message. It runs on
-- ClickHouse 18.16 (Debian 12) and on current releases alike. Create it once per server
-- (the collector never creates or drops tables), in the database the URL names
-- (?database=...), or the default one.
--
-- A row is identified by (collector, seq): a batch sent again after a lost reply gives the
-- same rows again, and ReplacingMergeTree keeps one of them when it merges. Count with FINAL
-- for exact figures: SELECT count() FROM tessel_log FINAL.
CREATE TABLE IF NOT EXISTS tessel_log
(
    received DateTime,        -- receive time, the collector's clock (UTC seconds)
    received_us UInt32,       -- its microseconds, 0..999999
    collector String,         -- the collector's name (setting Collector, default the host name)
    seq UInt64,               -- the collector's message number: from 1, no gaps
    sender String,            -- the sender's address: 192.0.2.1 or 2001:db8::1
    sender_port UInt16,
    facility UInt8,           -- 0 KERNEL .. 23 LOCAL7
    severity UInt8,           -- 0 EMERGENCY .. 7 DEBUG
    time_string String,       -- the message's own time stamp, as written
    host String,
    app String,
    pid Int32,
    msgid String,
    structured_data String,
    line String,              -- the stored line, exactly as in the weekday file
    text_offset UInt32,       -- where the message text begins in line, in bytes
    parse_error String        -- empty, or why the line could not be decoded
)
ENGINE = ReplacingMergeTree()
PARTITION BY toYYYYMMDD(received)
ORDER BY (collector, seq);
