begin;

create extension if not exists pgcrypto;

-- The 16 bytes of a ULID given as its 26 characters of Crockford's Base32 (either case): 3 bits
-- from the first character, 5 from each other one, most significant byte first.
create function parse_ulid(ulid text) returns bytea as $$
declare
    -- The value of each ASCII code in Crockford's Base32; 255 where the alphabet has none.
    -- I and L read as 1, O as 0, lower-case letters as upper-case ones.
    dec bytea = decode(
        'ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff'
        'ffffffffffffffffffffffffffffffff00010203040506070809ffffffffffff'
        'ff0a0b0c0d0e0f101101121301141500161718191aff1b1c1d1e1fffffffffff'
        'ff0a0b0c0d0e0f101101121301141500161718191aff1b1c1d1e1fffffffffff'
        'ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff'
        'ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff'
        'ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff'
        'ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff', 'hex');
    bits varbit = B'';
    ret bytea = decode('00000000000000000000000000000000', 'hex');
begin
    if ulid !~* '^[0-7][0-9ABCDEFGHJKMNPQRSTVWXYZ]{25}$' then
        raise exception 'Invalid ULID: %', ulid;
    end if;
    -- 26 groups of 5 bits; the first character's value fits in 3, so its two top bits are 0.
    for i in 1..26 loop
        bits := bits || get_byte(dec, ascii(substr(ulid, i, 1)))::bit(5);
    end loop;
    for i in 0..15 loop
        ret := set_byte(ret, i, substring(bits from 3 + 8 * i for 8)::bit(8)::int);
    end loop;
    return ret;
end
$$ language plpgsql immutable;

-- A new ULID as a uuid: 6 bytes of the milliseconds since the Unix epoch, big-endian, then 10
-- random bytes, so identifiers of later milliseconds compare higher.
create function generate_ulid() returns uuid as $$
declare
    alphabet constant text = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
    ms bigint = (extract(epoch from clock_timestamp()) * 1000)::bigint;
    bytes bytea = decode('000000000000', 'hex') || gen_random_bytes(10);
    bits varbit = B'00';
    ulid text = '';
begin
    for i in 0..5 loop
        bytes := set_byte(bytes, i, ((ms >> (40 - 8 * i)) & 255)::int);
    end loop;
    for i in 0..15 loop
        bits := bits || get_byte(bytes, i)::bit(8);
    end loop;
    for i in 0..25 loop
        ulid := ulid || substr(alphabet, substring(bits from 1 + 5 * i for 5)::bit(5)::int + 1, 1);
    end loop;
    return encode(parse_ulid(ulid), 'hex')::uuid;
end
$$ language plpgsql volatile;

commit;
