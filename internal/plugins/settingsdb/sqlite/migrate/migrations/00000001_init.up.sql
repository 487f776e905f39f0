CREATE TABLE IF NOT EXISTS system (
    vacuum_time INTEGER DEFAULT (strftime('%s', 'now'))
);

CREATE TABLE IF NOT EXISTS names (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_names_name ON names (name);

CREATE TABLE IF NOT EXISTS param_values (
    id INTEGER PRIMARY KEY,
    name_id INTEGER,
    seq INTEGER NOT NULL,
    int_value INTEGER,
    float_value REAL,
    str_value TEXT,
    bool_value INTEGER,
    CONSTRAINT fk_names FOREIGN KEY (name_id) REFERENCES names (id) ON DELETE CASCADE
);
