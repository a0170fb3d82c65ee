// Message log: one row per channel a notification was routed to, newest first.
import {api, list} from "../api.js";
import {badge, field, h, notice, replace, table, when} from "../dom.js";

export const title = "Message log";

const STATUS_KIND = {sent: "ok", failed: "bad", pending: "wait"};
// Kept while the console is open, so coming back to the page shows the same rows.
const filters = {source: "", event: "", status: "", page: 1, page_size: 20};

// response and error_msg are nullable texts: {"String": "...", "Valid": true|false}.
function nullable(v) {
  if (v && typeof v === "object" && "Valid" in v) return v.Valid ? v.String : null;
  return typeof v === "string" && v !== "" ? v : null;
}

function pretty(json) {
  return typeof json === "string" ? json : JSON.stringify(json, null, 2);
}

export async function render(section) {
  const sourceNames = (await list("/sources")).map(s => s.name);
  const status = h("p", {class: "notice", hidden: true});
  const listSlot = h("div", {"aria-live": "polite"});
  const pager = h("nav", {class: "pager", "aria-label": "Pages"});

  const source = h("input", {type: "text", list: "log-sources", value: filters.source,
    autocomplete: "off"});
  const sourceList = h("datalist", {id: "log-sources"}, sourceNames.map(n => h("option", {value: n})));
  const event = h("input", {type: "text", class: "mono", value: filters.event});
  const state = h("select", {}, h("option", {value: ""}, "any"),
    ["pending", "sent", "failed"].map(s => h("option", {value: s}, s)));
  state.value = filters.status;
  const size = h("select", {}, [20, 50, 100].map(n => h("option", {value: String(n)}, String(n))));
  size.value = String(filters.page_size);
  const form = h("form", {class: "filters card", role: "search", novalidate: true},
    field("Source", source), sourceList, field("Event", event), field("Status", state),
    field("Rows per page", size),
    h("div", {class: "actions"},
      h("button", {type: "submit", class: "primary"}, "Apply"),
      h("button", {type: "button", class: "secondary", onclick: () => {
        source.value = event.value = state.value = "";
        form.requestSubmit();
      }}, "Clear"),
      h("button", {type: "button", class: "secondary", onclick: () => resendMatching()},
        "Resend matching")));
  form.addEventListener("submit", e => {
    e.preventDefault();
    Object.assign(filters, {source: source.value.trim(), event: event.value.trim(),
      status: state.value, page_size: Number(size.value), page: 1});
    load();
  });

  replace(section, h("div", {class: "page-head"}, h("h1", {id: "page-title"}, title),
    h("button", {type: "button", class: "secondary", onclick: () => load()}, "Refresh")),
  form, status, listSlot, pager);

  function detailsRow(row, button) {
    const shown = button.getAttribute("aria-expanded") === "true";
    const tr = button.closest("tr");
    if (shown) {
      tr.nextElementSibling?.remove();
      button.setAttribute("aria-expanded", "false");
      button.textContent = "Show";
      return;
    }
    const cols = tr.children.length;
    const detail = h("tr", {class: "detail"}, h("td", {colspan: cols},
      h("div", {class: "detail-grid"},
        h("div", {}, h("h3", {}, "Payload"), h("pre", {class: "block"}, pretty(row.payload))),
        h("div", {}, h("h3", {}, "Content"), h("pre", {class: "block"}, row.content)),
        nullable(row.response) !== null ? h("div", {}, h("h3", {}, "Response"),
          h("pre", {class: "block"}, nullable(row.response))) : null,
        nullable(row.error_msg) !== null ? h("div", {}, h("h3", {}, "Error"),
          h("pre", {class: "block"}, nullable(row.error_msg))) : null),
      h("div", {class: "actions"}, h("button", {type: "button", class: "secondary small",
        "aria-label": "Resend message " + row.id, onclick: () => resend(row)}, "Resend"))));
    tr.after(detail);
    button.setAttribute("aria-expanded", "true");
    button.textContent = "Hide";
  }

  // Each resent row is delivered again as a new row; the old one stays as it was.
  async function resend(row) {
    try {
      const fresh = await api("POST", "/message-logs/" + row.id + "/resend");
      notice(status, "ok", "Message " + row.id + " resent as message " + fresh.id + ".");
    } catch (err) {
      notice(status, "error", err.message);
      return;
    }
    load(false);
  }

  // The rows of the filter as applied (a status is needed: the service refuses to resend
  // everything), at most 1000, oldest first.
  async function resendMatching() {
    if (!filters.status) {
      notice(status, "error", "Choose a status and apply it before resending matching rows.");
      return;
    }
    const body = {status: filters.status};
    if (filters.source) body.source = filters.source;
    if (filters.event) body.event = filters.event;
    try {
      const res = await api("POST", "/message-logs/resend", body);
      notice(status, "ok", res.started + (res.started === 1 ? " message" : " messages") +
        " resent.");
    } catch (err) {
      notice(status, "error", err.message);
      return;
    }
    load(false);
  }

  async function load(clearNotice = true) {
    const q = new URLSearchParams();
    for (const [k, v] of Object.entries(filters)) if (v !== "" && v !== 0) q.set(k, String(v));
    let res;
    listSlot.setAttribute("aria-busy", "true");
    try {
      res = await api("GET", "/message-logs?" + q);
      if (clearNotice) notice(status, "info");
    } catch (err) {
      notice(status, "error", err.message);
      listSlot.setAttribute("aria-busy", "false");
      return;
    }
    const rows = res?.data || [];
    const total = res?.total ?? 0;
    const pages = Math.max(1, Math.ceil(total / filters.page_size));
    replace(listSlot, table([
      {label: "ID", cell: r => r.id, class: "num"},
      {label: "Time", class: "nowrap", cell: r => when(r.created_at)},
      {label: "Source", cell: r => r.source},
      {label: "Event", cell: r => h("code", {}, r.event)},
      {label: "Rule", cell: r => r.rule_id, class: "num"},
      {label: "Channel", cell: r => r.channel_id, class: "num"},
      {label: "Status", cell: r => badge(r.status, STATUS_KIND[r.status] || "")},
      {label: "Retries", cell: r => r.retry_count, class: "num"},
      {label: "Response", class: "clip", cell: r => nullable(r.response) ?? "—"},
      {label: "Error", class: "clip", cell: r => nullable(r.error_msg) ?? "—"},
      {label: "Content", class: "clip wide", cell: r => r.content},
      {label: "Details", class: "actions-cell", cell: r => {
        const b = h("button", {type: "button", class: "small", "aria-expanded": "false",
          "aria-label": "Payload and content of message " + r.id}, "Show");
        b.addEventListener("click", () => detailsRow(r, b));
        return b;
      }},
    ], rows, {empty: total > 0 ? "No rows on this page." : "No messages match.", caption: title}));

    const go = page => {
      filters.page = page;
      load();
    };
    replace(pager,
      h("button", {type: "button", class: "secondary small", disabled: filters.page <= 1,
        onclick: () => go(filters.page - 1)}, "← Newer"),
      h("span", {class: "hint"}, "Page " + filters.page + " of " + pages + " · " + total +
        (total === 1 ? " row" : " rows")),
      h("button", {type: "button", class: "secondary small", disabled: filters.page >= pages,
        onclick: () => go(filters.page + 1)}, "Older →"));
    listSlot.setAttribute("aria-busy", "false");
  }

  await load();
}
