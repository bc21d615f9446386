// A template's input fields as a form: one input per field by its type. Used by the new-report
// dialog and by the wizard's test values.
import { useTranslation } from 'react-i18next';
import type { FieldValue, FieldValues, InputField } from './templateData';
import { isEmptyValue } from './templateData';

export interface InputFieldsProps {
  fields: InputField[];
  values: FieldValues;
  onChange: (key: string, value: FieldValue) => void;
  /** Marks required fields without a value ("Заполните поле"), after a first attempt to send. */
  showProblems: boolean;
  disabled?: boolean;
  /** The text of a list's empty choice. */
  emptyChoice: string;
  /** The text under a required field without a value. */
  requiredText: string;
}

export function InputFields({ fields, values, onChange, showProblems, disabled, emptyChoice, requiredText }: InputFieldsProps) {
  return (
    <div className="mk-template-fields" data-testid="template-fields">
      {fields.map((f) => {
        const value = values[f.key];
        const problem = showProblems && f.required && f.type !== 'boolean' && isEmptyValue(value);
        const id = `mk-field-${f.key}`;
        return (
          <div key={f.key} className="mk-field mk-template-field" data-field={f.key}>
            {f.type === 'boolean' ? (
              <label className="mk-check">
                <input id={id} type="checkbox" checked={value === true} disabled={disabled} onChange={(e) => onChange(f.key, e.target.checked)} />
                <span>
                  {f.label}
                  {f.required ? ' *' : ''}
                </span>
              </label>
            ) : (
              <label htmlFor={id}>
                {f.label}
                {f.required ? ' *' : ''}
              </label>
            )}
            {f.description !== '' && <p className="mk-muted mk-template-field-hint">{f.description}</p>}
            <FieldInput id={id} field={f} value={value} onChange={(v) => onChange(f.key, v)} disabled={disabled} emptyChoice={emptyChoice} invalid={problem} />
            {problem && (
              <p className="mk-field-problem" role="alert" data-testid={`field-problem-${f.key}`}>
                {requiredText}
              </p>
            )}
          </div>
        );
      })}
    </div>
  );
}

function FieldInput({
  id,
  field,
  value,
  onChange,
  disabled,
  emptyChoice,
  invalid,
}: {
  id: string;
  field: InputField;
  value: FieldValue | undefined;
  onChange: (v: FieldValue) => void;
  disabled?: boolean;
  emptyChoice: string;
  invalid: boolean;
}) {
  const { t } = useTranslation('reports');
  const textValue = typeof value === 'string' || typeof value === 'number' ? String(value) : '';
  switch (field.type) {
    case 'boolean':
      return null;
    case 'textarea':
      return <textarea id={id} rows={3} value={textValue} disabled={disabled} aria-invalid={invalid} onChange={(e) => onChange(e.target.value)} />;
    case 'number':
      return <input id={id} type="number" value={textValue} disabled={disabled} aria-invalid={invalid} onChange={(e) => onChange(e.target.value)} />;
    case 'select':
      return (
        <select id={id} value={textValue} disabled={disabled} aria-invalid={invalid} onChange={(e) => onChange(e.target.value)}>
          <option value="">{emptyChoice}</option>
          {field.options.map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
      );
    case 'multiselect': {
      const chosen = Array.isArray(value) ? value : [];
      return (
        <div className="mk-template-choices" role="group" aria-label={field.label} aria-invalid={invalid}>
          {field.options.map((o) => {
            const on = chosen.includes(o.value);
            return (
              <button
                key={o.value}
                type="button"
                className="mk-chip"
                aria-pressed={on}
                disabled={disabled}
                title={on ? t('fields.unselect') : t('fields.select')}
                onClick={() => onChange(on ? chosen.filter((x) => x !== o.value) : [...chosen, o.value])}
              >
                {o.label}
              </button>
            );
          })}
        </div>
      );
    }
    default:
      return <input id={id} type="text" value={textValue} disabled={disabled} aria-invalid={invalid} onChange={(e) => onChange(e.target.value)} />;
  }
}
