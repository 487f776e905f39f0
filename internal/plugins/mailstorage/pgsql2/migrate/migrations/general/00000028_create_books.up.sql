create table if not exists books_books (
  id bigserial not null,
  name text not null,
  updated_at timestamp with time zone not null default now(),
  constraint books_books_pkey primary key (id)
);
