begin;

create table if not exists books_objects (
  id bigserial not null,
  uid text not null,
  updated_at timestamp with time zone not null,
  book_id bigint not null,
  constraint books_objects_pkey primary key (id),
  constraint books_objects_unique_idx unique (book_id, uid)
);
create index if not exists books_objects_uid_idx on books_objects (uid);

commit;
