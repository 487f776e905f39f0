-- A claim takes the oldest due items by receipt time: with this index it walks the queue in that
-- order and stops once it has its items, instead of reading and sorting every due row.
create index if not exists smtp_queue_recv_time_idx on smtp_queue (recv_time);
