// The seat count that the order and change dialogs share; hidden for a plan of one seat.
import { Minus, Plus, User } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { clampSeats, formatNumber, seatChoices } from './rules';

const ICONS = 5;

export interface SeatStepperProps {
  seats: number;
  max: number;
  /** The price per seat and month; a missing one counts as 0. */
  price: number | null | undefined;
  onChange: (seats: number) => void;
  disabled?: boolean;
}

export function SeatStepper({ seats, max, price, onChange, disabled = false }: SeatStepperProps) {
  const { t, i18n } = useTranslation('subscription');
  const [text, setText] = useState(String(seats));
  useEffect(() => setText(String(seats)), [seats]);
  if (max <= 1) return null;

  const set = (value: unknown) => {
    const next = clampSeats(value, max);
    setText(String(next));
    if (next !== seats) onChange(next);
  };
  const perSeat = price ?? 0;
  const language = i18n.language;
  return (
    <div className="mk-seats" data-testid="seat-stepper">
      <div className="mk-seats-head">
        <div>
          <p className="mk-seats-title">{t('stepper.title')}</p>
          <p className="mk-muted mk-seats-hint">{t('stepper.hint')}</p>
        </div>
        <span className="mk-seats-icons" aria-hidden>
          {Array.from({ length: Math.min(seats, ICONS) }, (_, i) => (
            <User key={i} size={16} />
          ))}
          {seats > ICONS && <span className="mk-seats-beyond">{t('stepper.beyond', { count: seats - ICONS })}</span>}
        </span>
      </div>
      <div className="mk-seats-controls">
        <button
          type="button"
          className="mk-icon-button"
          aria-label={t('stepper.fewer')}
          title={t('stepper.fewer')}
          data-testid="seats-fewer"
          disabled={disabled || seats <= 1}
          onClick={() => set(seats - 1)}
        >
          <Minus size={16} aria-hidden />
        </button>
        <input
          className="mk-seats-field"
          type="text"
          inputMode="numeric"
          aria-label={t('stepper.field')}
          data-testid="seats-field"
          value={text}
          disabled={disabled}
          onFocus={(e) => e.currentTarget.select()}
          onChange={(e) => setText(e.target.value)}
          onBlur={() => set(text)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              set(text);
            }
          }}
        />
        <button
          type="button"
          className="mk-icon-button"
          aria-label={t('stepper.more')}
          title={t('stepper.more')}
          data-testid="seats-more"
          disabled={disabled || seats >= max}
          onClick={() => set(seats + 1)}
        >
          <Plus size={16} aria-hidden />
        </button>
        <span className="mk-seats-choices">
          {seatChoices(max).map((n) => (
            <button
              key={n}
              type="button"
              className="mk-chip"
              data-active={n === seats || undefined}
              disabled={disabled}
              onClick={() => set(n)}
            >
              {n}
            </button>
          ))}
        </span>
      </div>
      <p className="mk-seats-sum" data-testid="seats-sum">
        <span className="mk-muted">
          {t('stepper.line', { seats: t('stepper.seats', { count: seats }), price: formatNumber(perSeat, language) })}
        </span>
        <span>
          <b>{t('stepper.total', { total: formatNumber(perSeat * seats, language) })}</b>
          {t('stepper.per_month')}
        </span>
      </p>
    </div>
  );
}
