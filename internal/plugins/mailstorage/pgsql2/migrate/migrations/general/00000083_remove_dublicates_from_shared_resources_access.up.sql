begin;

alter table cals_calendars_access add column id bigserial;
delete from cals_calendars_access a
  using (select id, row_number() over (partition by cal_id, domain, lower(trim(access_to))
                                       order by is_owner desc, id) as pos
           from cals_calendars_access where not is_group) d
  where a.id = d.id and d.pos > 1;
update cals_calendars_access set access_to = lower(trim(access_to)) where not is_group;
alter table cals_calendars_access drop column id;

alter table books_books_access add column id bigserial;
delete from books_books_access a
  using (select id, row_number() over (partition by book_id, domain, lower(trim(access_to))
                                       order by is_owner desc, id) as pos
           from books_books_access where not is_group) d
  where a.id = d.id and d.pos > 1;
update books_books_access set access_to = lower(trim(access_to)) where not is_group;
alter table books_books_access drop column id;

commit;
