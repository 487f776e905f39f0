create table if not exists resources_categories (
  id bigserial not null primary key,
  domain text not null,
  name text not null,
  office_bind boolean not null default false,
  unique (domain, name)
);
