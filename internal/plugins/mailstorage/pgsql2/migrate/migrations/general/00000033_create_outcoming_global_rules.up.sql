create table if not exists outcoming_global_rules (
  id bigserial primary key,
  rule text not null,
  domain text not null
);
