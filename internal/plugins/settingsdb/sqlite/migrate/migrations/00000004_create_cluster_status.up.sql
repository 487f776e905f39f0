DROP TABLE last_restart;

CREATE TABLE cluster_status (
    data TEXT NOT NULL
);

INSERT INTO cluster_status (data) VALUES ('{}');
