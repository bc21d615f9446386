// The top-up of minutes as numbers: the amount and its steps, the price tiers, the hint to take
// the next tier, the summary, reading the payment service's cart, and when a wait is over.
export const MIN_AMOUNT = 1;
export const MAX_AMOUNT = 99_999;
export const DEFAULT_AMOUNT = 300;
/** The price of a minute without any volume discount. */
export const BASE_RATE = 10;
export const PRESETS: readonly number[] = [50, 100, 300, 500, 1000, 3000];

export interface Tier {
  min: number;
  /** The last amount of the tier; null for the last tier. */
  max: number | null;
  price: number;
  mark: 'popular' | 'best' | null;
}

export const TIERS: readonly Tier[] = [
  { min: 1, max: 99, price: 10, mark: null },
  { min: 100, max: 299, price: 9, mark: null },
  { min: 300, max: 999, price: 8, mark: 'popular' },
  { min: 1000, max: 4999, price: 7, mark: null },
  { min: 5000, max: null, price: 6, mark: 'best' },
];

export function clampAmount(n: number): number {
  if (!Number.isFinite(n)) return MIN_AMOUNT;
  return Math.min(MAX_AMOUNT, Math.max(MIN_AMOUNT, Math.trunc(n)));
}

/** The typed amount: digits only (spaces allowed), clamped; null when nothing usable is typed. */
export function parseAmount(text: string): number | null {
  const digits = text.replace(/\s/g, '');
  if (!/^\d+$/.test(digits)) return null;
  return clampAmount(Number(digits));
}

/** The amount prefilled from a shortfall in seconds: whole minutes rounded up, at least 1. */
export function prefillAmount(seconds: number): number {
  return clampAmount(Math.ceil(Math.max(0, seconds) / 60));
}

export function stepDown(amount: number): number {
  const step = amount > 1000 ? 1000 : amount > 100 ? 100 : amount > 10 ? 10 : 1;
  return clampAmount(amount - step);
}

export function stepUp(amount: number): number {
  const step = amount >= 1000 ? 1000 : amount >= 100 ? 100 : 10;
  return clampAmount(amount + step);
}

export function tierIndexOf(amount: number): number {
  for (let i = TIERS.length - 1; i >= 0; i--) if (amount >= TIERS[i].min) return i;
  return 0;
}

/** The amount that choosing a tier sets. */
export function tierChoice(tier: Tier): number {
  if (tier.mark === 'popular') return 300;
  if (tier.mark === 'best') return 5000;
  return tier.min;
}

/** A tier bound as written on the button: whole thousands from 1000 on. */
export type Bound = { thousands: number } | { plain: number };

export function bound(n: number): Bound {
  return n >= 1000 ? { thousands: Math.floor(n / 1000) } : { plain: n };
}

/** The tier's range: both bounds, or the minimum alone for the last tier ("+" follows). */
export function tierRange(tier: Tier): { from: Bound; to: Bound | null } {
  return { from: bound(tier.min), to: tier.max === null ? null : bound(tier.max) };
}

export interface NextTierHint {
  minutes: number;
  price: number;
  savings: number;
  bonus: number;
}

/** The next tier's minimum, offered when it costs less than the amount at its own price. */
export function nextTierHint(amount: number): NextTierHint | null {
  const index = tierIndexOf(amount);
  const next = TIERS[index + 1];
  if (!next) return null;
  const now = amount * TIERS[index].price;
  const then = next.min * next.price;
  if (then >= now) return null;
  return { minutes: next.min, price: next.price, savings: now - then, bonus: next.min - amount };
}

export interface Summary {
  base: number;
  /** The volume discount; 0 at the base rate. */
  volume: number;
  price: number;
}

export function summaryOf(amount: number): Summary {
  const price = TIERS[tierIndexOf(amount)].price;
  return { base: amount * BASE_RATE, volume: price < BASE_RATE ? amount * (BASE_RATE - price) : 0, price };
}

// ---- The cart ----

export interface Cart {
  minutes: number;
  bonus: number;
  promoCode: string;
  /** 1 applied, 2 not found, 0 not applicable, 3 not checked; null when the reply has none. */
  promoStatus: number | null;
  discount: number;
  total: number;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function num(value: unknown): number | null {
  if (typeof value === 'number') return Number.isFinite(value) ? value : null;
  if (typeof value === 'string' && value.trim() !== '') {
    const n = Number(value.trim());
    return Number.isFinite(n) ? n : null;
  }
  return null;
}

function first<T>(...values: Array<T | null>): T | null {
  for (const v of values) if (v !== null) return v;
  return null;
}

/**
 * The service's price of a cart, nested ({cart {minutes_count, bonus_minutes_count, price {total,
 * discount}}, promo {promo_code, status}}) or flat ({minutes, bonus_minutes, promo_code,
 * promo_status, discount_amount, total}). Null when it names no minutes or no total.
 */
export function readCart(reply: unknown): Cart | null {
  if (!isObject(reply)) return null;
  const cart = isObject(reply.cart) ? reply.cart : {};
  const price = isObject(cart.price) ? cart.price : {};
  const promo = isObject(reply.promo) ? reply.promo : {};
  const minutes = first(num(cart.minutes_count), num(reply.minutes));
  const total = first(num(price.total), num(reply.total));
  if (minutes === null || total === null) return null;
  const code = promo.promo_code ?? reply.promo_code;
  return {
    minutes,
    bonus: first(num(cart.bonus_minutes_count), num(reply.bonus_minutes)) ?? 0,
    promoCode: typeof code === 'string' ? code : '',
    promoStatus: first(num(promo.status), num(reply.promo_status)),
    discount: first(num(price.discount), num(reply.discount_amount)) ?? 0,
    total,
  };
}

/** The cart belongs to the form: the same amount without its bonus and the same promo code. */
export function cartMatches(cart: Cart | null, amount: number | null, promo: string): boolean {
  if (!cart || amount === null) return false;
  return cart.minutes - cart.bonus === amount && cart.promoCode.trim() === promo.trim();
}

export type PromoLine = 'none' | 'checking' | 'applied' | 'not_found' | 'not_applicable' | 'check_failed';

/** What the promo field says: nothing without a code, "checking" until the cart matches. */
export function promoLine(promo: string, cart: Cart | null, matches: boolean, failed: boolean): PromoLine {
  if (promo.trim() === '') return 'none';
  if (failed) return 'check_failed';
  if (!matches || !cart) return 'checking';
  switch (cart.promoStatus) {
    case 1:
      return 'applied';
    case 2:
      return 'not_found';
    case 0:
      return 'not_applicable';
    default:
      return 'check_failed';
  }
}

export function canPay(cart: Cart | null, matches: boolean, failed: boolean): boolean {
  return matches && !failed && cart !== null && cart.total > 0;
}

/** The text of a failed payment: invalid data, the service down, or no connection at all. */
export function paymentFailure(error: unknown): 'data' | 'unavailable' | 'connection' {
  if (!isObject(error) || error.code !== 'api.http_error') return 'connection';
  const params = isObject(error.params) ? error.params : {};
  const status = num(params.status);
  if (status === 422) return 'data';
  if (status !== null && status >= 500) return 'unavailable';
  return 'connection';
}

// ---- Waiting for the payment ----

export const TOPUP_POLL_MS = 5_000;
export const TOPUP_ABANDON_MS = 15 * 60_000;
export const TOPUP_DONE_SHOWN_MS = 2_200;

export type TopupProgress =
  | { kind: 'waiting' }
  | { kind: 'completed'; addedMinutes: number; balanceSeconds: number }
  | { kind: 'abandoned' };

/** A wait is over once the balance grew past its start, or gave up after 15 minutes. */
export function topupProgress(
  startSeconds: number,
  currentSeconds: number | null,
  startedAt: number,
  now: number,
): TopupProgress {
  if (currentSeconds !== null && currentSeconds > startSeconds) {
    return { kind: 'completed', addedMinutes: Math.round((currentSeconds - startSeconds) / 60), balanceSeconds: currentSeconds };
  }
  if (now - startedAt >= TOPUP_ABANDON_MS) return { kind: 'abandoned' };
  return { kind: 'waiting' };
}

/** Seconds as whole minutes, the part of a started minute dropped. */
export function balanceMinutes(seconds: number): number {
  return Math.trunc(seconds / 60);
}

/** A text with <strong>…</strong> parts, as pieces to draw (no other markup is read). */
export function strongParts(text: string): Array<{ strong: boolean; text: string }> {
  const out: Array<{ strong: boolean; text: string }> = [];
  const re = /<strong>(.*?)<\/strong>/g;
  let at = 0;
  for (let m = re.exec(text); m !== null; m = re.exec(text)) {
    if (m.index > at) out.push({ strong: false, text: text.slice(at, m.index) });
    out.push({ strong: true, text: m[1] });
    at = m.index + m[0].length;
  }
  if (at < text.length) out.push({ strong: false, text: text.slice(at) });
  return out;
}
