CREATE TABLE failed_auth (
    ip TEXT NOT NULL PRIMARY KEY,
    attempts INTEGER NOT NULL DEFAULT 1,
    last_attempt_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE banned (
    ip TEXT NOT NULL PRIMARY KEY,
    banned_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- The lists used to be kept as settings; their values go with the names by the cascade.
DELETE FROM names
WHERE name = 'security|failedAuth'
   OR name = 'security|banned'
   OR name LIKE 'security|failedAuth%'
   OR name LIKE 'security|banned%';
