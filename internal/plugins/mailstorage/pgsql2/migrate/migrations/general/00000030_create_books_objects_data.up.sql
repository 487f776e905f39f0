begin;

create table if not exists books_objects_data (
  object_id bigserial not null,
  data jsonb not null default '{}'::jsonb,
  constraint books_objects_data_pkey primary key (object_id),
  constraint books_objects_data_unique_idx unique (object_id)
);
create index if not exists books_objects_data_object_idx on books_objects_data (object_id);

commit;
