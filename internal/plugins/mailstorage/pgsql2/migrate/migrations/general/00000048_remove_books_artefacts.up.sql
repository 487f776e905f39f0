begin;

delete from books_books where id not in (select book_id from books_books_access where is_owner);
delete from books_books_access where book_id not in (select id from books_books);
delete from books_objects where book_id not in (select id from books_books);
delete from books_objects_data where object_id not in (select id from books_objects);

commit;
