// The console's shell: asks for the administrator key, then shows one section at a time,
// chosen by the URL's fragment (#/sources, #/templates, ...).
import {ApiError, UNAUTHORIZED_EVENT, adminKey, api, forgetAdminKey, setAdminKey} from "./api.js";
import {field, h, notice, replace} from "./dom.js";
import * as sources from "./pages/sources.js";
import * as templates from "./pages/templates.js";
import * as channels from "./pages/channels.js";
import * as rules from "./pages/rules.js";
import * as logs from "./pages/logs.js";

const PAGES = {sources, templates, channels, rules, logs};
const main = document.getElementById("main");
const nav = document.getElementById("nav");
const signout = document.getElementById("signout");

function showSignIn(message) {
  nav.hidden = true;
  signout.hidden = true;
  document.title = "Sign in · notifyd console";
  const key = h("input", {type: "password", name: "admin-key", autocomplete: "off",
    required: true, spellcheck: "false"});
  const status = h("p", {class: "notice", hidden: true});
  const form = h("form", {class: "card signin", novalidate: true},
    h("h1", {}, "Sign in"),
    h("p", {}, "Enter the administrator key (server.admin_key). It stays in this browser tab " +
      "only and is forgotten when the tab closes."),
    field("Administrator key", key),
    status,
    h("div", {class: "actions"}, h("button", {type: "submit", class: "primary"}, "Sign in")));
  form.addEventListener("submit", async e => {
    e.preventDefault();
    if (key.value === "") {
      notice(status, "error", "Enter the administrator key.");
      key.focus();
      return;
    }
    setAdminKey(key.value);
    notice(status, "info", "Checking the key…");
    try {
      await api("GET", "/sources");
    } catch (err) {
      if (err instanceof ApiError && err.status === 401) {
        forgetAdminKey();
        notice(status, "error", "The service refused this administrator key. Check the key " +
          "and try again.");
      } else {
        notice(status, "error", "Could not check the key: " + err.message);
      }
      key.select();
      return;
    }
    if (!location.hash || location.hash === "#/signin") location.hash = "#/sources";
    else route();
  });
  replace(main, form);
  if (message) notice(status, "error", message);
  key.focus();
}

let generation = 0;

async function route() {
  if (!adminKey()) {
    showSignIn();
    return;
  }
  const name = (location.hash.match(/^#\/([a-z]+)/) || [])[1];
  const page = PAGES[name];
  if (!page) {
    location.replace("#/sources");
    return;
  }
  nav.hidden = false;
  signout.hidden = false;
  for (const a of nav.querySelectorAll("a")) {
    if (a.getAttribute("href") === "#/" + name) a.setAttribute("aria-current", "page");
    else a.removeAttribute("aria-current");
  }
  document.title = page.title + " · notifyd console";
  const mine = ++generation;
  const section = h("section", {class: "page", "aria-labelledby": "page-title"});
  replace(main, section);
  try {
    await page.render(section);
  } catch (err) {
    if (mine !== generation || (err instanceof ApiError && err.status === 401)) return;
    replace(section, h("h1", {id: "page-title"}, page.title),
      h("p", {class: "notice error", role: "alert"}, "Could not load this page: " + err.message));
  }
}

window.addEventListener(UNAUTHORIZED_EVENT, () => {
  // While the sign-in form checks a key, the form itself reports the refusal.
  if (nav.hidden) return;
  forgetAdminKey();
  showSignIn("The service refused the administrator key. Enter it again.");
});
window.addEventListener("hashchange", () => {
  route();
  main.focus({preventScroll: true});
});
signout.addEventListener("click", () => {
  forgetAdminKey();
  showSignIn();
});
route();
