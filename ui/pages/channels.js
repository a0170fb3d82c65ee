// Channels: where rendered messages go, with a form for each channel type.
import {api, deleteAfterConfirm, list} from "../api.js";
import {badge, field, h, notice, replace, rowButton, table, when} from "../dom.js";

export const title = "Channels";

const what = c => "channel " + c.name;

// The configuration keys each sender reads. A form field edits one key; keys the form does not
// know are kept as they were.
const TYPES = {
  dingtalk: {label: "DingTalk robot", fields: [
    {key: "webhook_url", label: "Webhook URL", type: "url", required: true,
      hint: "The robot's address, including its access_token."},
    {key: "secret", label: "Signing secret", type: "text",
      hint: "Optional: the robot's SEC… secret; leave empty for an unsigned robot."}]},
  wecom: {label: "WeCom robot", fields: [
    {key: "webhook_url", label: "Webhook URL", type: "url", required: true,
      hint: "The robot's address, including its key."}]},
  bark: {label: "Bark push", fields: [
    {key: "url", label: "Push URL", type: "url", required: true,
      hint: "The complete push address of the device."}]},
  email: {label: "E-mail", fields: [
    {key: "to", label: "Recipients", type: "list", required: true,
      hint: "One address per line (commas also separate). The mail server is the service's " +
        "smtp setting."}]},
};

// What a row shows of the configuration: the target's host, never a webhook's token.
function summary(channel) {
  const cfg = channel.config;
  if (!cfg || typeof cfg !== "object" || Array.isArray(cfg)) return "—";
  if (Array.isArray(cfg.to)) return cfg.to.join(", ");
  const url = cfg.webhook_url ?? cfg.url;
  if (typeof url !== "string" || url === "") return "—";
  try {
    return new URL(url).host + " …";
  } catch {
    return "(not a URL)";
  }
}

export async function render(section) {
  const status = h("p", {class: "notice", hidden: true});
  const formSlot = h("div");
  const listSlot = h("div");
  const newButton = h("button", {type: "button", class: "primary", onclick: () => openForm()},
    "New channel");
  replace(section,
    h("div", {class: "page-head"}, h("h1", {id: "page-title"}, title), newButton),
    status, formSlot, listSlot);

  function openForm(channel) {
    const editing = Boolean(channel);
    const original = channel && channel.config && typeof channel.config === "object" &&
      !Array.isArray(channel.config) ? channel.config : {};
    const name = h("input", {type: "text", required: true, value: channel?.name ?? ""});
    const type = h("select", {}, Object.entries(TYPES).map(([t, d]) =>
      h("option", {value: t}, d.label + " (" + t + ")")));
    const known = !editing || channel.type in TYPES;
    if (!known) type.appendChild(h("option", {value: channel.type}, channel.type));
    type.value = editing ? channel.type : "dingtalk";
    const active = h("input", {type: "checkbox", checked: !editing || channel.status === 1});
    const configSlot = h("div", {class: "grid"});
    let inputs = {};
    let raw = null;

    function drawConfig() {
      const spec = TYPES[type.value];
      inputs = {};
      raw = null;
      if (!spec) {
        // A type this console has no form for: its configuration is edited as JSON.
        raw = h("textarea", {class: "mono", rows: 6, spellcheck: "false",
          value: JSON.stringify(channel?.config ?? null, null, 2)});
        replace(configSlot, field("Configuration (JSON)", raw));
        return;
      }
      replace(configSlot, spec.fields.map(f => {
        const current = original[f.key];
        let control;
        if (f.type === "list") {
          control = h("textarea", {rows: 3, spellcheck: "false",
            value: Array.isArray(current) ? current.join("\n") : ""});
        } else {
          control = h("input", {type: f.type === "url" ? "url" : "text", class: "mono",
            spellcheck: "false", autocomplete: "off", value: typeof current === "string" ? current : ""});
        }
        control.dataset.key = f.key;
        inputs[f.key] = {control, spec: f};
        return field(f.label + (f.required ? "" : " (optional)"), control, f.hint);
      }));
    }
    type.addEventListener("change", drawConfig);
    drawConfig();

    const formStatus = h("p", {class: "notice", hidden: true});
    const form = h("form", {class: "card", novalidate: true},
      h("h2", {}, editing ? "Edit channel “" + channel.name + "”" : "New channel"),
      h("div", {class: "grid"}, field("Name", name), field("Type", type)),
      configSlot,
      h("label", {class: "check"}, active, " Active"),
      formStatus,
      h("div", {class: "actions"},
        h("button", {type: "submit", class: "primary"}, editing ? "Save" : "Create channel"),
        h("button", {type: "button", class: "secondary", onclick: close}, "Cancel")));
    function close() {
      replace(formSlot);
      newButton.focus();
    }

    function buildConfig() {
      if (raw) return JSON.parse(raw.value);
      const cfg = type.value === channel?.type ? {...original} : {};
      for (const [key, {control, spec}] of Object.entries(inputs)) {
        if (spec.type === "list") {
          cfg[key] = control.value.split(/[\n,]/).map(s => s.trim()).filter(Boolean);
          if (spec.required && cfg[key].length === 0) throw new Error(spec.label + " is required.");
        } else {
          const v = control.value.trim();
          if (spec.required && v === "") throw new Error(spec.label + " is required.");
          if (v === "" && !spec.required) delete cfg[key];
          else cfg[key] = v;
        }
      }
      return cfg;
    }

    form.addEventListener("submit", async e => {
      e.preventDefault();
      if (name.value.trim() === "") {
        notice(formStatus, "error", "A channel needs a name.");
        name.focus();
        return;
      }
      let config;
      try {
        config = buildConfig();
      } catch (err) {
        notice(formStatus, "error", err instanceof SyntaxError
          ? "The configuration is not valid JSON: " + err.message : err.message);
        return;
      }
      const body = {name: name.value, type: type.value, config, status: active.checked ? 1 : 0};
      try {
        if (editing) {
          await api("PUT", "/channels/" + channel.id, body);
        } else {
          const created = await api("POST", "/channels", body);
          if (!active.checked) await api("PUT", "/channels/" + created.id, body);
        }
        notice(status, "ok", (editing ? "Saved" : "Created") + " channel “" + body.name + "”.");
        replace(formSlot);
        await load();
      } catch (err) {
        notice(formStatus, "error", err.message);
      }
    });
    replace(formSlot, form);
    name.focus();
  }

  async function sendTest(channel) {
    notice(status, "info", "Sending a test message to “" + channel.name + "”…");
    try {
      await api("POST", "/channels/" + channel.id + "/test");
      notice(status, "ok", "Test message sent to “" + channel.name + "”.");
    } catch (err) {
      if (err.missing) {
        notice(status, "info", "Send test is not available: this service has no channel test " +
          "endpoint yet.");
      } else {
        notice(status, "error", "Test message to “" + channel.name + "” failed: " + err.message);
      }
    }
  }

  function remove(channel) {
    return deleteAfterConfirm({
      question: "Delete channel “" + channel.name + "”?",
      path: "/channels/" + channel.id,
      done: "Deleted channel “" + channel.name + "”.",
      status,
      reload: load,
    });
  }

  async function load() {
    const rows = await list("/channels");
    replace(listSlot, table([
      {label: "ID", cell: c => c.id, class: "num"},
      {label: "Name", cell: c => h("strong", {}, c.name)},
      {label: "Type", cell: c => c.type},
      {label: "Target", cell: c => summary(c)},
      {label: "Status", cell: c => c.status === 1 ? badge("active", "ok") : badge("inactive", "off")},
      {label: "Created", cell: c => when(c.created_at)},
      {label: "Actions", class: "actions-cell", cell: c => h("div", {class: "row-actions"},
        rowButton("Edit", what(c), () => openForm(c)),
        rowButton("Send test", what(c), () => sendTest(c)),
        rowButton("Delete", what(c), () => remove(c), "danger"))},
    ], rows, {empty: "No channels yet.", caption: title}));
  }

  await load();
}
