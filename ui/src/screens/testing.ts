// Small assertions for the screens' tests, on plain DOM properties.
import { expect } from "vitest";

export const expectDisabled = (el: Element, disabled = true) =>
  expect((el as HTMLButtonElement).disabled, el.outerHTML).toBe(disabled);

export const expectClass = (el: Element, name: string, present = true) =>
  expect(el.classList.contains(name), `${name} on ${el.outerHTML}`).toBe(present);

export const expectName = (el: Element, name: string) => expect(el.getAttribute("aria-label")).toBe(name);
