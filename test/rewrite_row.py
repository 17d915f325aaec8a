# Edits rows of a rosbag2 database through Python's sqlite3:
#
#   python3 test/rewrite_row.py DB TYPE OFFSET HEXBYTES
#       overwrites bytes of the data of the first message of a type ("cut":
#       cuts its data there instead)
#   python3 test/rewrite_row.py DB --timestamp ID NS
#       stores the row of id ID at NS nanoseconds (every row: ID "all")
#   python3 test/rewrite_row.py DB --drop-index
#       drops timestamp_idx, as databases of the earliest recorders lack it
#   python3 test/rewrite_row.py DB --index-time ID NS [--table-too]
#       stores NS as the time of row ID in timestamp_idx, by a byte edit of
#       the index's leaf: the entry out of its order (a damaged index); and
#       where asked in the table's record too
import sqlite3
import sys

path, mode = sys.argv[1], sys.argv[2]
if mode == "--index-time":
    row, time = int(sys.argv[3]), int(sys.argv[4])
    table_too = sys.argv[5:] == ["--table-too"]
    db = sqlite3.connect(path)
    old = db.execute("SELECT timestamp FROM messages WHERE id = ?", (row,)).fetchone()[0]
    page_size = db.execute("PRAGMA page_size").fetchone()[0]
    db.close()
    data = bytearray(open(path, "rb").read())
    stored, wanted = old.to_bytes(8, "big", signed=True), time.to_bytes(8, "big", signed=True)

    def rewrite_in_leaves(kind, found, at_time):
        """Rewrites the time in found on every leaf page of kind: how many."""
        count = 0
        for page in range(len(data) // page_size):
            if data[page * page_size + (100 if page == 0 else 0)] != kind:
                continue
            at = data.find(found, page * page_size, (page + 1) * page_size)
            if at >= 0:
                data[at + at_time:at + at_time + 8] = wanted
                count += 1
        return count

    # An index record (timestamp, rowid): its header, then both big-endian.
    rowid = row.to_bytes(2, "big") if row < 32768 else row.to_bytes(4, "big")
    entry = bytes([3, 6, 2 if len(rowid) == 2 else 4]) + stored + rowid
    edits = rewrite_in_leaves(0x0a, entry, 3)  # an index's leaf
    if table_too:
        edits += rewrite_in_leaves(0x0d, stored, 0)  # a table's leaf
    if edits != 1 + table_too:
        sys.exit("the records of row %d not found once (%d)" % (row, edits))
    open(path, "wb").write(data)
    sys.exit(0)
db = sqlite3.connect(path)
if mode == "--timestamp":
    row, time = sys.argv[3], int(sys.argv[4])
    if row == "all":
        db.execute("UPDATE messages SET timestamp = ?", (time,))
    else:
        db.execute("UPDATE messages SET timestamp = ? WHERE id = ?", (time, int(row)))
elif mode == "--drop-index":
    db.execute("DROP INDEX timestamp_idx")
else:
    offset, replacement = int(sys.argv[3]), sys.argv[4]
    row, data = db.execute(
        "SELECT m.id, m.data FROM messages m JOIN topics t ON t.id = m.topic_id "
        "WHERE t.type = ? ORDER BY m.id LIMIT 1", (mode,)).fetchone()
    if replacement == "cut":
        data = data[:offset]
    else:
        replacement = bytes.fromhex(replacement)
        data = data[:offset] + replacement + data[offset + len(replacement):]
    db.execute("UPDATE messages SET data = ? WHERE id = ?", (data, row))
db.commit()
db.close()
