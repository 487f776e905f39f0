create table if not exists mailboxes (
  email varchar(255) primary key,
  domain varchar(255) not null,
  prefix varchar(40) not null,
  unique (email, domain, prefix)
);
