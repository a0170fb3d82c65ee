// The administration API as the console uses it. The administrator key lives in this tab's
// sessionStorage only: it is sent as a bearer token with each call and never put in a URL.

import {confirmDialog, notice} from "./dom.js";

const KEY_NAME = "notifyd.adminKey";

export function adminKey() {
  return sessionStorage.getItem(KEY_NAME) || "";
}

export function setAdminKey(key) {
  sessionStorage.setItem(KEY_NAME, key);
}

export function forgetAdminKey() {
  sessionStorage.removeItem(KEY_NAME);
}

export class ApiError extends Error {
  // status: the HTTP status (0 when the service could not be reached); missing: the service
  // has no such endpoint (its router's plain-text 404), as for an operation that a newer
  // service offers; body: the decoded JSON answer, when there was one.
  constructor(status, message, {missing = false, body = null} = {}) {
    super(message);
    this.status = status;
    this.missing = missing;
    this.body = body;
  }
}

// Raised on the window when the service refuses the key, so the app can ask for it again.
export const UNAUTHORIZED_EVENT = "notifyd-unauthorized";

// api("GET", "/sources") -> the decoded JSON answer (null for an empty body or JSON null).
export async function api(method, path, body) {
  const headers = {Authorization: "Bearer " + adminKey()};
  const init = {method, headers, cache: "no-store", credentials: "omit", redirect: "error"};
  if (body !== undefined) {
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch("/api/v1" + path, init);
  } catch (e) {
    throw new ApiError(0, "The service could not be reached (" + e.message + ").");
  }
  const text = await res.text();
  const isJSON = (res.headers.get("Content-Type") || "").startsWith("application/json");
  let data = null;
  if (isJSON && text !== "") {
    try {
      data = JSON.parse(text);
    } catch {
      throw new ApiError(res.status, "The service sent an answer that is not valid JSON.");
    }
  }
  if (res.ok) return data;
  if (res.status === 401) {
    window.dispatchEvent(new CustomEvent(UNAUTHORIZED_EVENT));
    throw new ApiError(401, "The administrator key was refused (401 unauthorized).", {body: data});
  }
  if (res.status === 404 && !isJSON) {
    throw new ApiError(404, "This service has no " + method + " /api/v1" + path.split("?")[0] +
      " endpoint.", {missing: true});
  }
  const message = data && typeof data.error === "string" ? data.error
    : text || res.status + " " + res.statusText;
  throw new ApiError(res.status, message, {body: data});
}

// Lists answer JSON null when there are no records.
export async function list(path) {
  return (await api("GET", path)) || [];
}

// Deletes one record after the operator confirms `question`; reports `done` (or the failure) in
// the page's status area and reloads the page's list.
export async function deleteAfterConfirm({question, path, done, status, reload}) {
  if (!await confirmDialog(question)) return;
  try {
    await api("DELETE", path);
    notice(status, "ok", done);
    await reload();
  } catch (err) {
    notice(status, "error", err.message);
  }
}
