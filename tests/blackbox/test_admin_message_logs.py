"""The message-log query over HTTP: filters, paging, the row form and the integer binding."""
import json
import unittest

from harness import CONFIG_TEMPLATE, Service, ServiceTest, config_with, create_database, mysql, truncate_all
from admin_util import JSON_CT, enc, enc_with_raw, err_body, Raw, times

NOT_VALID = {"String": "", "Valid": False}


def page_body(rows, page, total):
    return '{"data":%s,"page":%d,"total":%d}' % ("[" + ",".join(rows) + "]" if rows else "null", page, total)


class MessageLogQueryTest(ServiceTest):
    ENV = {"TZ": "UTC"}
    CONFIG = config_with("  max_page_size: 30\n")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        truncate_all(cls.db)
        # 45 rows: sources build / Build / deploy in turn, events e0..e2, the last five "sent".
        values = []
        for i in range(45):
            source = ("build", "Build", "deploy")[i % 3]
            status = "sent" if i >= 40 else "pending"
            values.append("(%d, %d, '%s', 'e%d', '{\"n\": %d}', 'text %d', '%s', 0)"
                          % (i + 1, 100 + i, source, i % 3, i, i, status))
        mysql("INSERT INTO message_log (rule_id, channel_id, source, event, payload, content, status, retry_count) "
              "VALUES " + ",".join(values), db=cls.db)
        cls.ids = [int(r[0]) for r in mysql("SELECT id FROM message_log ORDER BY id DESC", db=cls.db)]

    def get(self, query):
        s, b, h = self.req("GET", "/api/v1/message-logs" + query, admin=True)
        self.assertEqual(h["content-type"], JSON_CT)
        return s, b

    def row_json(self, row_id):
        r = mysql("SELECT rule_id, channel_id, source, event, content, status FROM message_log WHERE id=%d" % row_id,
                  db=self.db)[0]
        n = int(r[4].split()[1])
        (created,) = times(self.db, "message_log", row_id, columns=("created_at",))
        return enc_with_raw({"id": row_id, "rule_id": int(r[0]), "channel_id": int(r[1]), "source": r[2],
                             "event": r[3], "payload": Raw('{"n":%d}' % n), "content": r[4], "status": r[5],
                             "retry_count": 0, "response": Raw(enc(NOT_VALID)), "error_msg": Raw(enc(NOT_VALID)),
                             "created_at": created})

    def ids_of(self, body):
        data = json.loads(body)["data"]
        return [d["id"] for d in data] if data else []

    def test_paging(self):
        ids = self.ids
        cases = [
            # query, expected rows, expected "page"
            ("", ids[:20], 0),
            ("?page=2", ids[20:40], 2),
            ("?page=3", ids[40:], 3),
            ("?page=4", [], 4),
            ("?page=2&page_size=10", ids[10:20], 2),
            ("?page=-3", ids[:20], -3),
            ("?page=%2B2", ids[20:40], 2),
            ("?page=+2", None, None),
            ("?page=&page_size=", ids[:20], 0),
            ("?page_size=-1", ids[:20], 0),
            ("?page_size=0", ids[:20], 0),
            # A page never holds more than max_page_size rows.
            ("?page_size=100000", ids[:30], 0),
            ("?page=2&page_size=31", ids[30:], 2),
            ("?page_size=30", ids[:30], 0),
            ("?page=1&page=3", ids[:20], 1),
            ("?page=9223372036854775807&page_size=9223372036854775807", [], 9223372036854775807),
            ("?page=-9223372036854775808&unknown=x", ids[:20], -9223372036854775808),
            # From a key: the rows below it, newest first; page skips nothing then.
            ("?before_id=%d" % ids[10], ids[11:31], 0),
            ("?before_id=%d&page=3&page_size=5" % ids[10], ids[11:16], 3),
            ("?before_id=%d" % ids[-1], [], 0),
            ("?before_id=0&page=2", ids[20:40], 2),
        ]
        for query, rows, page in cases:
            with self.subTest(query=query):
                s, b = self.get(query)
                if rows is None:  # "+" reads as a blank
                    self.assertEqual((s, b), (400, err_body('strconv.ParseInt: parsing " 2": invalid syntax')))
                    continue
                self.assertEqual(s, 200, b)
                self.assertEqual(self.ids_of(b), rows)
                self.assertTrue(b.endswith(',"page":%d,"total":45}' % page), b[-60:])

    def test_whole_answer_is_byte_exact(self):
        s, b = self.get("?page=9&page_size=5")
        self.assertEqual((s, b), (200, page_body([self.row_json(i) for i in self.ids[40:45]], 9, 45)))
        self.assertEqual(self.get("?page=10&page_size=5"), (200, page_body([], 10, 45)))

    def test_filters_are_exact_and_combined(self):
        cases = [
            ("?source=build", 15),
            ("?source=Build", 15),
            ("?source=BUILD", 0),
            ("?source=build&source=deploy", 15),
            ("?event=e1", 15),
            ("?source=Build&event=e1", 15),
            ("?source=Build&event=e2", 0),
            ("?status=pending", 40),
            ("?status=sent&source=deploy", 2),
            ("?source=&event=&status=", 45),
            ("?source=bu%69ld", 15),
            ("?source=no+such", 0),
        ]
        for query, total in cases:
            with self.subTest(query=query):
                s, b = self.get(query)
                self.assertEqual(s, 200)
                self.assertTrue(b.endswith(',"page":0,"total":%d}' % total), b[-40:])
                self.assertEqual(len(self.ids_of(b)), min(total, 20))
        s, b = self.get("?status=sent&source=deploy")
        want = [i for i in self.ids[:5] if mysql("SELECT source FROM message_log WHERE id=%d" % i,
                                                   db=self.db)[0][0] == "deploy"]
        self.assertEqual(self.ids_of(b), want)

    def test_bad_integers_answer_400(self):
        cases = [
            ("?page=abc", 'strconv.ParseInt: parsing "abc": invalid syntax'),
            ("?page=1.5", 'strconv.ParseInt: parsing "1.5": invalid syntax'),
            ("?page=%201", 'strconv.ParseInt: parsing " 1": invalid syntax'),
            ("?page_size=x&page=2", 'strconv.ParseInt: parsing "x": invalid syntax'),
            ("?page=y&page_size=x", 'strconv.ParseInt: parsing "y": invalid syntax'),
            ("?page=9223372036854775808", 'strconv.ParseInt: parsing "9223372036854775808": value out of range'),
            ("?page_size=-99999999999999999999",
             'strconv.ParseInt: parsing "-99999999999999999999": value out of range'),
            ("?before_id=last", 'strconv.ParseInt: parsing "last": invalid syntax'),
        ]
        for query, message in cases:
            with self.subTest(query=query):
                self.assertEqual(self.get(query), (400, err_body(message)))


class MessageLogRowsTest(ServiceTest):
    ENV = {"TZ": "UTC"}

    def setUp(self):
        truncate_all(self.db)

    def test_empty_log(self):
        s, b, _ = self.req("GET", "/api/v1/message-logs", admin=True)
        self.assertEqual((s, b), (200, '{"data":null,"page":0,"total":0}'))

    def test_row_form_payload_compacted_and_nullable_texts(self):
        mysql("INSERT INTO message_log (rule_id, channel_id, source, event, payload, content, status, retry_count, "
              "response, error_msg) VALUES (7, 8, 's<1>', 'e&', '{ \"a\" : [1, 2.0], \"h\": \"<b>\" }', "
              "'line1\\nline2 \u2028', 'pending', 3, 'resp', NULL)", db=self.db)
        rid = int(mysql("SELECT id FROM message_log", db=self.db)[0][0])
        (created,) = times(self.db, "message_log", rid, columns=("created_at",))
        content = "line1\nline2 \u2028"
        row = enc_with_raw({"id": rid, "rule_id": 7, "channel_id": 8, "source": "s<1>", "event": "e&",
                            "payload": Raw('{"a":[1,2.0],"h":"\\u003cb\\u003e"}'), "content": content,
                            "status": "pending", "retry_count": 3,
                            "response": Raw(enc({"String": "resp", "Valid": True})),
                            "error_msg": Raw(enc(NOT_VALID)), "created_at": created})
        s, b, _ = self.req("GET", "/api/v1/message-logs", admin=True)
        self.assertEqual((s, b), (200, page_body([row], 0, 1)))

    def test_one_row_whole_and_a_missing_one(self):
        mysql("INSERT INTO message_log (rule_id, channel_id, source, event, payload, content, status, retry_count) "
              "VALUES (1, 2, 's', 'e', '{\"a\": 1}', 'c<', 'sent', 0)", db=self.db)
        rid = int(mysql("SELECT id FROM message_log", db=self.db)[0][0])
        s, b, _ = self.req("GET", "/api/v1/message-logs", admin=True)
        self.assertEqual(s, 200)
        row = json.loads(b)["data"][0]
        cases = [(str(rid), 200, enc(row)), (str(rid + 1), 404, err_body("message log not found")),
                 ("x", 404, err_body("message log not found"))]
        for path, status, body in cases:
            with self.subTest(path=path):
                self.assertEqual(self.req("GET", "/api/v1/message-logs/" + path, admin=True)[:2], (status, body))

    def test_payload_that_is_not_json_gives_an_empty_success_answer(self):
        mysql("INSERT INTO message_log (rule_id, channel_id, source, event, payload, content, status, retry_count) "
              "VALUES (1, 1, 's', 'e', 'not json', 'c', 'pending', 0)", db=self.db)
        s, b, h = self.req("GET", "/api/v1/message-logs", admin=True)
        self.assertEqual((s, b, h["content-type"]), (200, "", JSON_CT))


class MessageLogPageBytesTest(ServiceTest):
    """A page whose rows would take more than server.max_page_bytes cuts their longest texts."""
    CONFIG = config_with("  max_page_bytes: 40000\n")

    def setUp(self):
        truncate_all(self.db)

    def test_long_texts_are_cut_and_read_whole_one_by_one(self):
        big = 30000
        mysql("INSERT INTO message_log (rule_id, channel_id, source, event, payload, content, status, retry_count) "
              "VALUES (1, 1, 's', 'e', '{\"n\":1}', 'short', 'sent', 0), "
              "(1, 2, 's', 'e', CONCAT('{\"b\":\"', REPEAT('<', %d), '\"}'), REPEAT('x', %d), 'sent', 0), "
              "(1, 3, 's', 'e', '{\"n\":3}', REPEAT('y', %d), 'sent', 0)" % (big, big, big), db=self.db)
        s, b, _ = self.req("GET", "/api/v1/message-logs", admin=True)
        self.assertEqual(s, 200)
        self.assertLessEqual(len(b.encode()), 40000)
        rows = {r["channel_id"]: r for r in json.loads(b)["data"]}
        self.assertEqual((rows[1]["payload"], rows[1]["content"]), ({"n": 1}, "short"))
        self.assertEqual(rows[3]["payload"], {"n": 3})
        for ch in (2, 3):
            with self.subTest(channel=ch):
                content = rows[ch]["content"]
                self.assertRegex(content, r"\n\[\.\.\. \d+ bytes cut\]$")
                cut = int(content.rsplit("[... ", 1)[1].split()[0])
                self.assertEqual(len(content) - len("\n[... %d bytes cut]" % cut) + cut, big)
                whole = json.loads(self.req("GET", "/api/v1/message-logs/%d" % rows[ch]["id"], admin=True)[1])
                self.assertEqual(len(whole["content"]), big)
        self.assertEqual(sorted(rows[2]["payload"]), ["cut_bytes", "head"])
        self.assertTrue(rows[2]["payload"]["head"].startswith('{"b":"<<<'))


class RetentionTest(unittest.TestCase):
    """message_log.retention: a purge at start-up deletes old rows in batches, never a pending one."""
    DB = "bb_retention"

    def test_old_finished_rows_go_and_the_rest_stays(self):
        create_database(self.DB)
        # 2,100 old finished rows (three batches), and rows that must stay.
        mysql("INSERT INTO message_log (rule_id, channel_id, source, event, payload, content, status, created_at) "
              "SELECT 1, seq, 'old', 'e', '{}', 'c', IF(seq % 2, 'sent', 'failed'), NOW(6) - INTERVAL 2 DAY "
              "FROM seq_1_to_2100", db=self.DB)
        mysql("INSERT INTO message_log (rule_id, channel_id, source, event, payload, content, status, created_at) "
              "VALUES (1, 1, 'kept', 'e', '{}', 'c', 'pending', NOW(6) - INTERVAL 9 DAY), "
              "(1, 2, 'kept', 'e', '{}', 'c', 'sent', NOW(6) - INTERVAL 23 HOUR), "
              "(1, 3, 'kept', 'e', '{}', 'c', 'sent', NOW(6))", db=self.DB)
        svc = Service(self.DB, config_text=CONFIG_TEMPLATE + "message_log:\n  retention: 1d\n")
        try:
            svc.wait_ready()
            purged = svc.wait_log("message log purged", timeout=20)
            self.assertIsNotNone(purged, "no purge logged")
            self.assertEqual(purged["rows"], 2100)
            rows = mysql("SELECT channel_id FROM message_log ORDER BY channel_id", db=self.DB)
            self.assertEqual(rows, [["1"], ["2"], ["3"]])
        finally:
            svc.stop()


if __name__ == "__main__":
    unittest.main()
