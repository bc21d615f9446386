// An open template of the new-report dialog: its input fields (an own template's read when it
// opens) and, below them, the report it already has, the button that creates one, or "Мест нет".
import { useQuery } from '@tanstack/react-query';
import { Loader2 } from 'lucide-react';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { InputFields } from '../InputFields';
import { type FieldValue, type FieldValues, type InputField, fieldsOf, initialValues, inputValuesOf, missingRequired, myTemplateDetailQuery } from '../templateData';
import type { CreateOffer } from './rules';

export interface TemplateFormProps {
  guid: string;
  /** An own template: its fields are read with `my_template_detail`. */
  own: boolean;
  offer: CreateOffer;
  max: number | null;
  creating: boolean;
  onCreate: (inputValues: Record<string, unknown>) => void;
  onOpenReport: (reportGuid: string) => void;
}

export function TemplateForm(props: TemplateFormProps) {
  return props.own ? <OwnTemplateForm {...props} /> : <FieldsAndOffer {...props} fields={[]} />;
}

function OwnTemplateForm(props: TemplateFormProps) {
  const { t } = useTranslation('reports');
  const detail = useQuery(myTemplateDetailQuery(props.guid));
  if (detail.isPending) {
    return (
      <p className="mk-muted mk-catalog-form-state" data-testid="template-detail-loading">
        <Loader2 size={16} className="mk-spin" />
      </p>
    );
  }
  if (detail.isError) {
    return (
      <p className="mk-form-message mk-catalog-form-state" role="alert" data-testid="template-detail-failed">
        {t('catalog.load_failed')}
      </p>
    );
  }
  return <FieldsAndOffer {...props} fields={fieldsOf(detail.data?.input_schema)} />;
}

function FieldsAndOffer({ fields, offer, max, creating, onCreate, onOpenReport }: TemplateFormProps & { fields: InputField[] }) {
  const { t } = useTranslation('reports');
  const [values, setValues] = useState<FieldValues>(() => initialValues(fields));
  const [tried, setTried] = useState(false);
  const change = (key: string, value: FieldValue) => setValues((old) => ({ ...old, [key]: value }));
  const create = () => {
    setTried(true);
    if (missingRequired(fields, values).length > 0) return;
    onCreate(inputValuesOf(fields, values));
  };
  return (
    <div className="mk-catalog-form">
      {fields.length > 0 && (
        <InputFields
          fields={fields}
          values={values}
          onChange={change}
          showProblems={tried}
          disabled={creating}
          emptyChoice={t('catalog.empty_choice')}
          requiredText={t('catalog.required')}
        />
      )}
      <div className="mk-catalog-offer" data-offer={offer.kind}>
        {offer.kind === 'exists' && (
          <>
            <span className="mk-muted">{t('catalog.exists')}</span>
            <button type="button" className="mk-button mk-button-secondary" data-testid="report-exists-open" onClick={() => onOpenReport(offer.reportGuid)}>
              {t('catalog.open')}
            </button>
          </>
        )}
        {offer.kind === 'create' && (
          <>
            {offer.left !== null && max !== null && (
              <span className="mk-muted" data-testid="report-create-slots">
                {t('catalog.will_remain', { left: offer.left, max })}
              </span>
            )}
            <button type="button" className="mk-button mk-button-primary" data-testid="report-create" disabled={creating} onClick={create}>
              {creating && <Loader2 size={16} className="mk-spin" />}
              {creating ? t('catalog.creating') : t('catalog.create')}
            </button>
          </>
        )}
        {offer.kind === 'full' && (
          <button type="button" className="mk-button mk-button-secondary" data-testid="report-no-slots" disabled>
            {t('catalog.no_slots')}
          </button>
        )}
      </div>
    </div>
  );
}
