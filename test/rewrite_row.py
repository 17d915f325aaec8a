# Edits rows of a rosbag2 database through Python's sqlite3:
#
#   python3 test/rewrite_row.py DB TYPE OFFSET HEXBYTES
#       overwrites bytes of the data of the first message of a type ("cut":
#       cuts its data there instead)
#   python3 test/rewrite_row.py DB --timestamp ID NS
#       stores the row of id ID at NS nanoseconds (every row: ID "all")
#   python3 test/rewrite_row.py DB --drop-index
#       drops timestamp_idx, as databases of the earliest recorders lack it
import sqlite3
import sys

path, mode = sys.argv[1], sys.argv[2]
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
