begin;

create table if not exists resources_resources (
  id bigserial not null primary key,
  domain text not null,
  name text not null,
  category_id bigint not null,
  office_id bigint,
  unique (domain, category_id, office_id, name)
);
create index if not exists resources_resources_domain_office_id_idx on resources_resources (domain, office_id);

commit;
