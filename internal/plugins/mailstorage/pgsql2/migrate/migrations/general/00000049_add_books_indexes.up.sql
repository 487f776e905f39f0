begin;

alter table books_books_access add constraint book_id_fk foreign key (book_id) references books_books (id) on delete cascade;
alter table books_objects add constraint book_id_fk foreign key (book_id) references books_books (id) on delete cascade;
alter table books_objects_data add constraint object_id_fk foreign key (object_id) references books_objects (id) on delete cascade;

commit;
