"""The browser console at /ui, driven in headless Chromium against the real service, MariaDB
and a local webhook receiver: the whole set-up done through the pages and a notification found
in the message-log page; markup from the API shown as text; a wrong administrator key.
Screenshots of every page, wide and narrow, go to <build>/console-screenshots/."""
import json
import os
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from admin_api import Admin  # noqa: E402
from browser import Browser, available  # noqa: E402
from fixtures import Receiver  # noqa: E402
from harness import ADMIN_KEY, BINARY_DIR, CONFIG_TEMPLATE, Service, ServiceTest  # noqa: E402
from selenium.common.exceptions import NoAlertPresentException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402

SHOTS = os.path.join(BINARY_DIR, "console-screenshots")
CONSOLE_CONFIG = CONFIG_TEMPLATE.replace("server:\n", "server:\n  console: 1\n", 1)
PAGES = [("sources", "Sources"), ("templates", "Templates"), ("channels", "Channels"),
         ("rules", "Rules"), ("logs", "Message log")]


@unittest.skipUnless(available(), "chromium and chromedriver are not installed")
class ConsoleTest(ServiceTest):
    CONFIG = CONSOLE_CONFIG

    @classmethod
    def setUpClass(cls):
        cls.recv = Receiver()
        try:
            super().setUpClass()
            cls.api = Admin(cls.svc)
            # One browser for the suite (starting one costs seconds); each test begins signed
            # out at full width.
            cls.b = Browser()
        except BaseException:
            cls.recv.close()
            if hasattr(cls, "svc"):
                cls.svc.stop()
            raise
        cls.d = cls.b.driver

    @classmethod
    def tearDownClass(cls):
        cls.b.close()
        super().tearDownClass()
        cls.recv.close()

    def setUp(self):
        self.b.resize(1280, 900)
        self.d.get(self.url())
        self.b.js("sessionStorage.clear()")

    def url(self, fragment=""):
        return "http://127.0.0.1:%d/ui%s" % (self.svc.port, fragment)

    def sign_in(self, key=ADMIN_KEY):
        self.d.get(self.url())
        field = self.b.field("Administrator key")
        field.send_keys(key, Keys.ENTER)

    def open_page(self, name, title):
        target = self.url("#/" + name)
        if self.d.current_url == target:
            self.d.refresh()  # the same address again would not render the page anew
        else:
            self.d.get(target)
        self.b.xpath("//h1[normalize-space()=%s]" % json.dumps(title))

    def endpoint_exists(self, method, path, body):
        """Whether the service routes this administration endpoint (the router's plain-text
        404 says it does not)."""
        status, _, headers = self.svc.request(method, path, body=body, admin=True)
        return not (status == 404 and not headers.get("content-type", "").startswith("application/json"))

    def no_alert(self):
        try:
            self.d.switch_to.alert
        except NoAlertPresentException:
            return True
        return False

    def test_flow_through_every_page(self):
        self.sign_in()
        self.b.xpath("//h1[normalize-space()='Sources']")
        # The key is held by the tab's sessionStorage only: not in the address, the page's
        # markup, cookies or localStorage.
        self.assertEqual(self.b.js("return sessionStorage.getItem('notifyd.adminKey')"), ADMIN_KEY)
        self.assertEqual(self.b.js("return localStorage.length"), 0)
        self.assertNotIn(ADMIN_KEY, self.d.current_url)
        self.assertNotIn(ADMIN_KEY, self.d.page_source)
        self.assertEqual(self.d.get_cookies(), [])

        # Source: the new key is shown once, in a read-only field with a copy button.
        self.b.button("New source").click()
        self.b.field("Name").send_keys("checkout-ci")
        self.b.button("Create source").click()
        key_input = self.b.css(".key-panel input")
        api_key = key_input.get_attribute("value")
        self.assertRegex(api_key, r"^[a-z]{2}-[0-9a-f]{64}$")
        self.b.button("Copy")
        self.b.xpath("//td[normalize-space()='checkout-ci']")
        self.b.screenshot(SHOTS, "sources-1280")

        # Template, with the preview beside it.
        self.open_page("templates", "Templates")
        self.b.button("New template").click()
        self.b.field("Name").send_keys("deploy-msg")
        content = self.b.field("Template")
        content.clear()
        content.send_keys("{{.service}} deploy is {{.status}}")
        preview = self.endpoint_exists("POST", "/api/v1/templates/preview",
                                       {"content": "x", "data": {}})
        if preview:
            self.b.wait(lambda d: self.b.css("#preview-output").text == "checkout deploy is failed",
                        message="rendered preview")
            # A template the renderer cannot parse: the error, with its line, beside the editor.
            content.send_keys(Keys.ENTER, "{{.service")
            self.b.xpath("//div[contains(@class,'preview')]//*[@role='alert']"
                         "[contains(normalize-space(), 'Line 2')]")
            self.b.screenshot(SHOTS, "templates-preview-error-1280")
            content.send_keys(Keys.BACKSPACE * len("\n{{.service"))
            self.b.wait(lambda d: self.b.css("#preview-output").text == "checkout deploy is failed",
                        message="preview after the fix")
        else:
            self.b.text_appears("Preview is not available")
        self.b.screenshot(SHOTS, "templates-editor-1280")
        self.b.button("Create template").click()
        self.b.xpath("//td[normalize-space()='deploy-msg']")
        self.b.screenshot(SHOTS, "templates-1280")

        # Channel: the WeCom form writes {"webhook_url": ...}.
        hook = self.recv.url("/console/wecom")
        self.open_page("channels", "Channels")
        self.b.button("New channel").click()
        self.b.field("Name").send_keys("ops-room")
        from selenium.webdriver.support.ui import Select
        Select(self.b.field("Type")).select_by_value("wecom")
        self.b.field("Webhook URL").send_keys(hook)
        self.b.button("Create channel").click()
        self.b.xpath("//td[normalize-space()='ops-room']")
        channel = [c for c in self.api.call("GET", "/api/v1/channels", expect=200)
                   if c["name"] == "ops-room"][0]
        self.assertEqual((channel["type"], channel["config"], channel["status"]),
                         ("wecom", {"webhook_url": hook}, 1))
        self.b.button("Send test", "//tr[td[normalize-space()='ops-room']]").click()
        if self.endpoint_exists("POST", "/api/v1/channels/0/test", None):
            self.b.text_appears("Test message sent to “ops-room”")
            self.assertEqual(len(self.recv.wait("/console/wecom", 1)), 1)
        else:
            self.b.text_appears("Send test is not available")
        self.b.screenshot(SHOTS, "channels-1280")
        tests_sent = len(self.recv.on("/console/wecom"))

        # Rule with one condition.
        self.open_page("rules", "Rules")
        self.b.button("New rule").click()
        Select(self.b.field("Source")).select_by_visible_text("checkout-ci")
        self.b.field("Event").send_keys("deploy")
        Select(self.b.field("Template")).select_by_visible_text("deploy-msg")
        self.b.xpath("//label[contains(normalize-space(), 'ops-room')]/input").click()
        self.b.button("Add condition").click()
        self.b.css(".cond-row input[aria-label='Field']").send_keys("status")
        Select(self.b.css(".cond-row select")).select_by_value("eq")
        self.b.css(".cond-row input[aria-label='Value']").send_keys("failed")
        self.b.screenshot(SHOTS, "rules-editor-1280")
        self.b.button("Create rule").click()
        self.b.xpath("//td//li[normalize-space()='status eq “failed”']")
        rule = self.api.call("GET", "/api/v1/rules", expect=200)[0]
        self.assertEqual((rule["event"], rule["enabled"], rule["conditions"]),
                         ("deploy", 1, [{"field": "status", "op": "eq", "value": "failed"}]))

        # Saving the rule unchanged keeps it enabled and keeps its condition and channel.
        self.b.button("Edit", "//tr[td/code[normalize-space()='deploy']]").click()
        self.b.button("Save").click()
        self.b.text_appears("Saved rule %d" % rule["id"])
        self.assertEqual(self.api.call("GET", "/api/v1/rules/%d" % rule["id"], expect=200)["enabled"], 1)
        self.b.screenshot(SHOTS, "rules-1280")

        # A notification posted as a producer would: delivered, and its row in the log page.
        req = urllib.request.Request(
            "http://127.0.0.1:%d/api/v1/notify" % self.svc.port, method="POST",
            data=json.dumps({"event": "deploy", "service": "checkout", "status": "failed"}).encode(),
            headers={"Authorization": "Bearer " + api_key, "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as res:
            answer = json.loads(res.read())
        self.assertEqual(answer.get("channels"), ["wecom:%d" % channel["id"]], answer)
        self.assertEqual(len(self.recv.wait("/console/wecom", tests_sent + 1)), tests_sent + 1)
        deadline = time.time() + 10
        while not self.api.message_logs()[1]["data"] and time.time() < deadline:
            time.sleep(0.05)

        self.open_page("logs", "Message log")
        self.b.css("[aria-busy='false']")
        self.b.field("Source").send_keys("checkout-ci")
        self.b.button("Apply").click()
        row = self.b.xpath("//*[@aria-busy='false']//tr[td/code[normalize-space()='deploy']]"
                           "[td[normalize-space()='checkout deploy is failed']]")
        self.assertIn("checkout-ci", row.text)
        row.find_element(By.XPATH, ".//button[normalize-space()='Show']").click()
        payload = self.b.css("tr.detail pre.block")
        logged = self.api.message_logs(source="checkout-ci")[1]["data"][0]
        self.assertEqual(json.loads(payload.text), logged["payload"])
        self.assertEqual(logged["payload"]["service"], "checkout")
        self.b.screenshot(SHOTS, "logs-1280")

        # Resend: one row, then the rows of the filter; each a new row naming its old one.
        self.b.button("Resend", scope="//tr[@class='detail']").click()
        self.b.text_appears("Message %d resent as message" % logged["id"])
        self.assertEqual(len(self.recv.wait("/console/wecom", tests_sent + 2)), tests_sent + 2)
        self.b.button("Resend matching").click()
        self.b.text_appears("Choose a status and apply it before resending matching rows.")
        Select(self.b.field("Status")).select_by_visible_text("pending")
        self.b.button("Apply").click()
        self.b.css("[aria-busy='false']")
        self.b.button("Resend matching").click()
        self.b.text_appears("messages resent.")
        rows = self.api.message_logs(source="checkout-ci")[1]["data"]
        resent = [r for r in rows if "resent_from" in r]
        self.assertGreaterEqual(len(resent), 2)
        self.assertIn(logged["id"], [r["resent_from"] for r in resent])

        # Narrow screens: every page fits 390 px without sideways scrolling.
        self.b.resize(390, 844)
        for name, title in PAGES:
            self.open_page(name, title)
            self.b.css("table, p.empty")
            self.assertLessEqual(self.b.horizontal_overflow(), 0, name)
            self.b.screenshot(SHOTS, "%s-390" % name)

    def test_channel_forms_write_each_type_configuration(self):
        hook = self.recv.url("/console/form")
        cases = [  # name, type, form fields, configuration stored
            ("form-dingtalk", "dingtalk", {"Webhook URL": hook, "Signing secret (optional)": "SEC1"},
             {"webhook_url": hook, "secret": "SEC1"}),
            ("form-dingtalk-unsigned", "dingtalk", {"Webhook URL": hook}, {"webhook_url": hook}),
            ("form-bark", "bark", {"Push URL": hook}, {"url": hook}),
            ("form-email", "email", {"Recipients": "a@example.com\nb@example.com, c@example.com"},
             {"to": ["a@example.com", "b@example.com", "c@example.com"]}),
        ]
        from selenium.webdriver.support.ui import Select
        self.sign_in()
        self.open_page("channels", "Channels")
        for name, type_, fields, want in cases:
            with self.subTest(name):
                self.b.button("New channel").click()
                self.b.field("Name").send_keys(name)
                Select(self.b.field("Type")).select_by_value(type_)
                for label, value in fields.items():
                    self.b.field(label).send_keys(value)
                if type_ == "email":
                    self.b.screenshot(SHOTS, "channels-email-form-1280")
                self.b.button("Create channel").click()
                self.b.xpath("//td[normalize-space()=%s]" % json.dumps(name))
                got = [c for c in self.api.call("GET", "/api/v1/channels", expect=200)
                       if c["name"] == name][0]
                self.assertEqual((got["type"], got["config"]), (type_, want))

        # Editing keeps the keys the form does not show, and the channel's status.
        made = self.api.channel("form-extra", "wecom", {"webhook_url": hook, "mentioned": ["@all"]})
        self.api.call("PUT", "/api/v1/channels/%d" % made["id"], {
            "name": "form-extra", "type": "wecom", "config": made["config"], "status": 0}, 200)
        self.open_page("channels", "Channels")
        self.b.button("Edit", "//tr[td[normalize-space()='form-extra']]").click()
        url = self.b.field("Webhook URL")
        url.clear()
        url.send_keys(hook + "?key=2")
        self.b.button("Save").click()
        self.b.text_appears("Saved channel “form-extra”")
        got = self.api.call("GET", "/api/v1/channels/%d" % made["id"], expect=200)
        self.assertEqual((got["config"], got["status"]),
                         ({"webhook_url": hook + "?key=2", "mentioned": ["@all"]}, 0))

    def test_delete_asks_first_and_keyboard_answers(self):
        self.api.source("scratch-source")
        self.sign_in()
        row = "//tr[td[normalize-space()='scratch-source']]"
        self.b.button("Delete", row).click()
        dialog = self.b.css("dialog[open]")
        self.assertEqual(self.d.switch_to.active_element.text, "Cancel")
        self.b.screenshot(SHOTS, "sources-confirm-1280")
        dialog.send_keys(Keys.ESCAPE)
        self.b.wait(lambda d: not d.find_elements(By.CSS_SELECTOR, "dialog[open]"), message="closed")
        self.assertIn("scratch-source", [s["name"] for s in self.api.call("GET", "/api/v1/sources")])

        self.b.button("Delete", row).click()
        self.b.css("dialog[open]")
        self.d.switch_to.active_element.send_keys(Keys.TAB)
        self.d.switch_to.active_element.send_keys(Keys.ENTER)
        self.b.text_appears("Deleted source “scratch-source”")
        self.assertNotIn("scratch-source",
                         [s["name"] for s in self.api.call("GET", "/api/v1/sources") or []])

    def test_markup_from_the_api_shows_as_text(self):
        script = "<script>alert(1)</script><img src=x onerror=alert(2)>"
        self.api.template("<b>xss-tpl</b>", script)
        self.api.source("<img src=x onerror=alert(3)>")
        self.sign_in()
        self.b.xpath("//td[normalize-space()='<img src=x onerror=alert(3)>']")
        self.open_page("templates", "Templates")
        cell = self.b.xpath("//tr[td[normalize-space()='<b>xss-tpl</b>']]//pre")
        self.assertEqual(cell.text, script)
        self.assertEqual(self.b.js("return document.querySelectorAll('main img, main script, main b').length"), 0)
        self.assertTrue(self.no_alert())
        self.b.screenshot(SHOTS, "templates-markup-as-text-1280")

    def test_served_only_when_switched_on(self):
        status, body, headers = self.req("GET", "/ui")
        self.assertEqual(status, 200)
        self.assertTrue(headers["content-type"].startswith("text/html"))
        self.assertIn("script-src 'self'", headers["content-security-policy"])
        self.assertEqual(self.req("GET", "/ui/")[0], 301)
        plain = Service(self.db)  # the test configuration without server.console
        try:
            plain.wait_ready()
            self.assertEqual(plain.request("GET", "/ui")[:2], (404, "404 page not found"))
            self.assertEqual(plain.request("GET", "/ui/app.js")[:2], (404, "404 page not found"))
        finally:
            plain.stop()

    def test_wrong_key_is_refused_with_a_message(self):
        self.sign_in("not-the-admin-key")
        alert = self.b.css("form.signin [role='alert']")
        self.assertIn("refused this administrator key", alert.text)
        self.assertIsNone(self.b.js("return sessionStorage.getItem('notifyd.adminKey')"))
        self.assertFalse(self.d.find_element(By.ID, "nav").is_displayed())
        self.b.screenshot(SHOTS, "signin-refused-1280")

        # A key that stops working mid-session brings the sign-in form back with a message.
        self.sign_in()
        self.b.xpath("//h1[normalize-space()='Sources']")
        self.b.js("sessionStorage.setItem('notifyd.adminKey', 'revoked')")
        self.d.get(self.url("#/rules"))
        self.assertIn("refused", self.b.css("form.signin [role='alert']").text)


if __name__ == "__main__":
    unittest.main()
