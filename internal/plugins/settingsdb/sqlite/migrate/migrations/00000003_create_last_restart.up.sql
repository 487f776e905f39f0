CREATE TABLE last_restart (
    ts INTEGER NOT NULL
);

INSERT INTO last_restart (ts) VALUES (strftime('%s', 'now'));
