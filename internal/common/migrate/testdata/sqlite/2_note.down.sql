delete from items;
alter table items drop column note;
