// The reports tab of a recording.
import wizard from './reportsWizard';

export default {
  wizard,
  fields: {
    select: 'Выбрать',
    unselect: 'Убрать',
  },
  tab_title: 'Отчёты',
  gate: {
    terms_title: 'Функция недоступна',
    terms_text: 'Чтобы пользоваться AI-функциями (умный чат и отчёты), примите условия использования и работы с ИИ.',
    terms_link: 'Условия использования ИИ',
    accept: 'Принять условия',
    accepting: 'Принимаем…',
    accept_failed: 'Не удалось принять условия. Попробуйте ещё раз.',
    plan_title: 'Функция недоступна на вашем тарифе',
    plan_text: 'Генерируйте отчёты по шаблонам из транскрипта. На вашем тарифе создание отчётов недоступно.',
    upgrade: 'Улучшить тариф',
  },
  tabs: {
    label: 'Отчёты записи',
    more: 'Ещё',
    generating: 'Готовится',
    failed: 'Ошибка',
    test: 'Тест',
  },
  list: {
    loading: 'Загружаем отчёты…',
    load_failed: 'Не удалось загрузить отчёты',
    retry: 'Повторить',
    empty: 'По этой записи ещё нет отчётов',
  },
  generating: {
    title: 'готовим · обычно меньше минуты',
    text: 'Можно уйти с экрана — отчёт появится здесь, когда будет готов',
  },
  failed: {
    title: 'Не удалось создать отчёт',
    text: 'Сервис не смог обработать запись. Создайте отчёт заново или удалите его — место освободится.',
  },
  report: {
    open_failed: 'Не удалось открыть отчёт',
    retry: 'Повторить',
    empty_title: 'Отчёт пустой',
    empty_text: 'Сервис вернул отчёт без текста.',
    my_template: 'Мой шаблон',
    test: 'Тестовый отчёт',
    toc: 'Содержание',
    copy: 'Копировать',
    copied: 'Отчёт скопирован',
    telegram: 'Для Telegram',
    telegram_copied: 'Скопировано для Telegram — вставьте в чат, форматирование появится после отправки',
    copy_failed: 'Не удалось скопировать',
    export: 'DOCX · PDF',
    export_pdf: 'PDF',
    export_docx: 'DOCX',
    exported: 'Отчёт экспортирован как {{format}}',
    export_failed: 'Не удалось экспортировать отчёт',
    filter_pdf: 'PDF-документ',
    filter_docx: 'Документ Word',
  },
};
